// FenlorKelvam page script. It keeps the last state the host pushed, draws the
// header, the service list and the detail view from it, and turns the user's
// actions into calls of window.kelVam. Everything the user changes goes to the
// host, which answers with a complete new state; nothing is kept between runs.
(function () {
  'use strict';

  const api = window.kelVam;
  const LEGAL_VERSION = 1;
  const FIELD_PAUSE_MS = 320;
  const TOAST_MS = 1800;
  const TICK_MS = 1000;
  const DASH = '—';

  let appState = null;
  let pendingConfirmation = null;
  let toastTimer = null;
  // Pending text-field updates, keyed by field name alone ("name", "host",
  // "portText"): an input to the same field of another service replaces the
  // earlier service's pending update.
  const fieldTimers = new Map();
  // The text the user typed into a field whose update has not reached the
  // host yet (waiting for its pause, or sent and not yet answered). A render
  // shows this text instead of the stored one, so a push that arrives while
  // the user types never takes typed characters away.
  const fieldEdits = new Map();
  let editSerial = 0;

  const byId = (id) => document.getElementById(id);

  // ---------- calls to the host ----------

  // Calls one member of the page-side object and always gives a promise, also
  // when the member is missing or throws.
  function invoke(method, ...args) {
    try {
      if (!api || typeof api[method] !== 'function') {
        return Promise.reject(new Error('kelVam.' + method + ' is not available'));
      }
      return Promise.resolve(api[method](...args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // Failures that the page does not show are written to the console only.
  function ignoreFailure(method) {
    return (error) => {
      if (window.console && console.warn) {
        console.warn('kelVam.' + method + ' failed:', error);
      }
    };
  }

  function send(method, ...args) {
    invoke(method, ...args).catch(ignoreFailure(method));
  }

  // ---------- formats ----------

  function escapeHtml(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#039;');
  }

  // RFC 3339 time stamps as the host writes them (up to nine fraction digits,
  // "Z" or a numeric offset). Parsed by hand because engines differ in what
  // Date.parse accepts beyond three fraction digits.
  const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?(?:([Zz])|([+-])(\d{2}):?(\d{2}))$/;

  function parseTimestamp(text) {
    if (typeof text !== 'string') return NaN;
    const m = TIMESTAMP.exec(text.trim());
    if (!m) return NaN;
    const year = Number(m[1]);
    const month = Number(m[2]);
    const day = Number(m[3]);
    const hour = Number(m[4]);
    const minute = Number(m[5]);
    const second = Math.min(Number(m[6]), 59);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || Number(m[6]) > 60) {
      return NaN;
    }
    const millis = m[7] ? Number((m[7] + '00').slice(0, 3)) : 0;
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    date.setUTCHours(hour, minute, second, millis);
    let time = date.getTime();
    if (!m[8]) {
      const offset = (Number(m[10]) * 60 + Number(m[11])) * 60000;
      time += m[9] === '+' ? -offset : offset;
    }
    return time;
  }

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  const clockFormat = (() => {
    try {
      return new Intl.DateTimeFormat('zh-CN', {
        hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
      });
    } catch (error) {
      return null;
    }
  })();

  // Local wall-clock time, 24-hour, HH:MM:SS.
  function formatClock(text) {
    if (text == null || text === '') return DASH;
    const time = parseTimestamp(text);
    if (!Number.isFinite(time)) return DASH;
    const date = new Date(time);
    if (clockFormat) {
      const formatted = clockFormat.format(date);
      if (/^\d{2}:\d{2}:\d{2}$/.test(formatted)) return formatted;
    }
    return pad2(date.getHours()) + ':' + pad2(date.getMinutes()) + ':' + pad2(date.getSeconds());
  }

  // Whole seconds since the time stamp as H:MM:SS with at least two digits per
  // part; hours are not capped and a time stamp in the future gives 00:00:00.
  function formatUptime(text) {
    if (text == null || text === '') return DASH;
    const time = parseTimestamp(text);
    if (!Number.isFinite(time)) return DASH;
    const total = Math.max(0, Math.floor((Date.now() - time) / 1000));
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const seconds = total % 60;
    return pad2(hours) + ':' + pad2(minutes) + ':' + pad2(seconds);
  }

  // ---------- state helpers ----------

  function sessionsOf(state) {
    return state && Array.isArray(state.sessions) ? state.sessions : [];
  }

  function selectedSession() {
    const sessions = sessionsOf(appState);
    if (sessions.length === 0) return null;
    return sessions.find((s) => s && s.id === appState.selectedId) || sessions[0];
  }

  function healthKind(health) {
    return health && typeof health.kind === 'string' ? health.kind : '';
  }

  function visualState(session) {
    const status = session.status;
    if (status === 'failed' || healthKind(session.localHealth) === 'unhealthy' ||
        healthKind(session.publicHealth) === 'unhealthy') {
      return 'red';
    }
    if (status === 'online') return 'green';
    if (status === 'preparing' || status === 'connecting' || status === 'stopping') return 'blue';
    if (healthKind(session.localHealth) === 'healthy') return 'green';
    return 'gray';
  }

  function healthColour(health) {
    switch (healthKind(health)) {
      case 'healthy': return 'green';
      case 'unhealthy': return 'red';
      case 'checking': return 'blue';
      default: return 'gray';
    }
  }

  function levelColour(level) {
    switch (level) {
      case 'info': return 'blue';
      case 'success': return 'green';
      case 'warning': return 'orange';
      case 'error': return 'red';
      default: return 'gray';
    }
  }

  function text(value) {
    return value == null ? '' : String(value);
  }

  function profileOf(session) {
    return session && session.profile && typeof session.profile === 'object' ? session.profile : {};
  }

  function displayName(profile) {
    const name = text(profile.name).trim();
    return name === '' ? '未命名服务' : name;
  }

  function localTarget(session) {
    if (text(session.activeOrigin) !== '') return text(session.activeOrigin);
    const profile = profileOf(session);
    const scheme = profile.scheme === 'HTTPS' ? 'https' : 'http';
    return scheme + '://' + text(profile.host) + ':' + text(profile.portText);
  }

  function publicUrlOf(session) {
    return typeof session.publicUrl === 'string' && session.publicUrl !== '' ? session.publicUrl : '';
  }

  // ---------- rendering ----------

  function receiveState(state) {
    if (!state || typeof state !== 'object') return;
    appState = state;
    render();
  }

  function render() {
    if (!appState) return;
    const sessions = sessionsOf(appState);
    const running = Number(appState.runningCount) || 0;
    byId('service-count').textContent = sessions.length + ' 个服务';
    byId('running-count').textContent = running + ' 个运行中';
    byId('cloudflared-version').textContent = 'cloudflared ' + text(appState.cloudflaredVersion);
    byId('start-all').disabled = sessions.length === 0 || running >= sessions.length;
    byId('stop-all').disabled = running <= 0;
    renderSidebar();
    renderDetail();
    if ((Number(appState.legalAcknowledgementVersion) || 0) < LEGAL_VERSION) {
      showLegal();
    }
  }

  function renderSidebar() {
    const list = byId('service-list');
    if (!appState) return;
    list.innerHTML = sessionsOf(appState).map((session) => {
      const profile = profileOf(session);
      const colour = 'state-' + visualState(session);
      const selected = session.id === appState.selectedId ? ' selected' : '';
      return '<button type="button" class="service-row' + selected + '" data-profile-id="' + escapeHtml(session.id) + '">' +
        '<span class="service-icon ' + colour + '">' + (session.status === 'online' ? '◎' : '▤') + '</span>' +
        '<span class="service-copy">' +
          '<strong>' + escapeHtml(displayName(profile)) + '</strong>' +
          '<small>' + escapeHtml(text(profile.host) + ':' + text(profile.portText)) + '</small>' +
        '</span>' +
        '<span class="service-state ' + colour + '"><span class="state-dot"></span>' + escapeHtml(session.overallLabel) + '</span>' +
        '</button>';
    }).join('');
  }

  function healthCard(caption, glyph, health, detail) {
    const colour = 'state-' + healthColour(health);
    return '<div class="health-card">' +
      '<span class="health-icon ' + colour + '">' + glyph + '</span>' +
      '<div class="health-copy">' +
        '<span class="health-caption">' + caption + '</span>' +
        '<strong class="health-label ' + colour + '">' + escapeHtml(health && health.label) + '</strong>' +
        '<span class="health-detail" title="' + escapeHtml(detail) + '">' + escapeHtml(detail) + '</span>' +
      '</div>' +
      '</div>';
  }

  function fieldValue(field, session, stored) {
    const edit = fieldEdits.get(field);
    return edit && edit.id === session.id ? edit.value : text(stored);
  }

  function detailMarkup(session) {
    const profile = profileOf(session);
    const running = session.isRunning === true;
    const off = running ? ' disabled' : '';
    const colour = 'state-' + visualState(session);
    const url = publicUrlOf(session);
    const target = localTarget(session);
    const localDetail = text(session.localHealth && session.localHealth.message) || target;
    const publicDetail = text(session.publicHealth && session.publicHealth.message) || url || '启动后生成临时 HTTPS 地址';

    let urlText = '尚未生成公网地址';
    if (url) urlText = url;
    else if (session.status === 'connecting') urlText = '正在建立公网隧道…';

    const schemes = ['自动', 'HTTP', 'HTTPS'].map((scheme) =>
      '<button type="button" data-scheme="' + scheme + '"' + (profile.scheme === scheme ? ' class="active"' : '') + off + '>' + scheme + '</button>'
    ).join('');

    const tunnelButtons = running
      ? '<button type="button" class="primary wide" disabled>' +
          (session.status === 'online' ? '● 运行中' : '◌ ' + escapeHtml(session.statusLabel)) + '</button>' +
        '<button type="button" id="stop-tunnel" class="secondary">■ 停止</button>'
      : '<button type="button" id="start-tunnel" class="primary wide">▶ 启动服务</button>' +
        '<button type="button" id="refresh-health" class="secondary">⟳ 检查本地</button>';

    const entries = Array.isArray(session.activity) ? session.activity.slice().reverse() : [];
    const activity = entries.length === 0
      ? '<div class="empty-activity">暂无运行记录</div>'
      : entries.map((entry) =>
          '<div class="activity-row state-' + levelColour(entry && entry.level) + '">' +
            '<span class="dot"></span>' +
            '<span class="activity-message">' + escapeHtml(entry && entry.message) + '</span>' +
            '<span class="activity-time">' + escapeHtml(formatClock(entry && entry.date)) + '</span>' +
          '</div>'
        ).join('');

    return '' +
      '<div class="detail-heading">' +
        '<div class="name-group">' +
          '<input type="text" id="profile-name" class="profile-name" maxlength="80" aria-label="服务名称" spellcheck="false" autocomplete="off" value="' +
            escapeHtml(fieldValue('name', session, profile.name)) + '"' + off + '>' +
          '<span class="name-hint">为每个代理定义清晰名称，配置和状态互不影响</span>' +
        '</div>' +
        '<div class="heading-actions">' +
          '<span class="status-badge ' + colour + '"><span class="state-dot"></span>' + escapeHtml(session.overallLabel) + '</span>' +
          '<button type="button" id="delete-profile" class="icon-button" title="删除代理服务"' + off + '>⌫</button>' +
        '</div>' +
      '</div>' +
      '<div class="health-grid">' +
        healthCard('本地服务', '▣', session.localHealth, localDetail) +
        healthCard('公网入口', '◎', session.publicHealth, publicDetail) +
        '<div class="health-card time">' +
          '<div class="health-copy">' +
            '<span class="health-caption">最近检测</span>' +
            '<strong class="health-time">' + escapeHtml(formatClock(session.lastCheckedAt)) + '</strong>' +
            '<span class="health-detail" title="每 10 秒自动刷新">每 10 秒自动刷新</span>' +
          '</div>' +
        '</div>' +
      '</div>' +
      '<div class="content-grid">' +
        '<section class="panel config-panel">' +
          '<div class="panel-title"><span class="panel-glyph">☷</span>连接配置</div>' +
          '<div class="provider-row">' +
            '<span class="provider-icon">☁</span>' +
            '<span class="provider-copy"><strong>Cloudflare Quick Tunnel</strong><small>匿名临时域名 · 不使用个人账户</small></span>' +
          '</div>' +
          '<span class="form-label">本地协议</span>' +
          '<div id="scheme-control" class="segmented">' + schemes + '</div>' +
          '<div class="field-row">' +
            '<div class="field-group">' +
              '<label class="form-label" for="profile-host">IP 地址 / 主机名</label>' +
              '<input type="text" id="profile-host" class="field" maxlength="255" spellcheck="false" autocomplete="off" value="' +
                escapeHtml(fieldValue('host', session, profile.host)) + '"' + off + '>' +
            '</div>' +
            '<div class="field-group">' +
              '<label class="form-label" for="profile-port">端口</label>' +
              '<input type="text" id="profile-port" class="field" inputmode="numeric" spellcheck="false" autocomplete="off" value="' +
                escapeHtml(fieldValue('portText', session, profile.portText)) + '"' + off + '>' +
            '</div>' +
          '</div>' +
          '<details class="advanced">' +
            '<summary>HTTPS / 自动检测选项</summary>' +
            '<div class="advanced-body">' +
              '<div class="toggle-row">' +
                '<span class="toggle-copy"><strong>允许本地自签名证书</strong><small>关闭本地 HTTPS 证书验证；仅在了解风险时使用</small></span>' +
                '<label class="switch"><input type="checkbox" id="skip-tls" aria-label="允许本地自签名证书"' +
                  (profile.skipTLSVerification === true ? ' checked' : '') + off + '><span class="switch-track"></span></label>' +
              '</div>' +
            '</div>' +
          '</details>' +
          '<div class="tunnel-buttons">' + tunnelButtons + '</div>' +
          '<div class="security-note">⚠ 公网链接无内置密码，请勿暴露敏感后台或数据服务</div>' +
        '</section>' +
        '<section class="panel public-panel">' +
          '<div class="panel-title"><span class="panel-glyph">⌘</span>公网地址</div>' +
          '<div class="url-box">' +
            '<div class="url-label"><span class="state-dot state-' + healthColour(session.publicHealth) + '"></span>HTTPS PUBLIC URL</div>' +
            '<div class="url-value' + (url ? '' : ' empty') + '">' + escapeHtml(urlText) + '</div>' +
          '</div>' +
          '<div class="public-actions">' +
            '<button type="button" id="copy-url" class="secondary"' + (url ? '' : ' disabled') + '>▣ 复制链接</button>' +
            '<button type="button" id="open-url" class="secondary" title="在浏览器中打开"' + (url ? '' : ' disabled') + '>↗</button>' +
          '</div>' +
          '<div class="facts">' +
            '<div class="fact"><span class="fact-label">本地目标</span><span class="fact-value">' + escapeHtml(target) + '</span></div>' +
            '<div class="fact"><span class="fact-label">启动时间</span><span class="fact-value">' + escapeHtml(formatClock(session.connectedAt)) + '</span></div>' +
            '<div class="fact"><span class="fact-label">运行时长</span><span class="fact-value" id="uptime-value">' + escapeHtml(formatUptime(session.connectedAt)) + '</span></div>' +
          '</div>' +
        '</section>' +
      '</div>' +
      '<section class="panel activity-panel">' +
        '<div class="activity-header"><strong>▤&nbsp; 运行记录</strong><button type="button" id="clear-activity" class="link-button">清空</button></div>' +
        '<div class="activity-list">' + activity + '</div>' +
      '</section>';
  }

  function renderDetail() {
    const detail = byId('detail');
    if (!appState) return;
    const focus = captureFocus();
    const session = selectedSession();
    if (!session) {
      detail.innerHTML = '<div class="empty-detail">请选择一个代理服务</div>';
      return;
    }
    detail.innerHTML = detailMarkup(session);
    wireDetail(session.id, publicUrlOf(session));
    restoreFocus(focus);
  }

  // ---------- focus across rebuilds ----------

  function captureFocus() {
    const element = document.activeElement;
    if (!element || element.tagName !== 'INPUT' || !element.id) return null;
    let start = null;
    let end = null;
    try {
      start = element.selectionStart;
      end = element.selectionEnd;
    } catch (error) {
      // Checkboxes have no selection.
    }
    return { id: element.id, start, end };
  }

  function restoreFocus(focus) {
    if (!focus) return;
    const element = byId(focus.id);
    if (!element || element.tagName !== 'INPUT') return;
    element.focus({ preventScroll: true });
    if (focus.start == null || focus.end == null) return;
    try {
      element.setSelectionRange(focus.start, focus.end);
    } catch (error) {
      // A control without a selection range is only focused.
    }
  }

  // ---------- field editing ----------

  function delayedProfileUpdate(field, id, value) {
    const pending = fieldTimers.get(field);
    if (pending) clearTimeout(pending);
    const serial = ++editSerial;
    fieldEdits.set(field, { id, value, serial });
    fieldTimers.set(field, setTimeout(() => {
      fieldTimers.delete(field);
      const patch = {};
      patch[field] = value;
      invoke('updateProfile', id, patch)
        .catch(ignoreFailure('updateProfile'))
        .then(() => {
          // The host has answered (its push came first); from now on the
          // stored value is the truth again, unless the user typed on.
          const edit = fieldEdits.get(field);
          if (edit && edit.serial === serial) {
            fieldEdits.delete(field);
            renderDetail();
          }
        });
    }, FIELD_PAUSE_MS));
  }

  function filterPort(input) {
    const raw = input.value;
    const filtered = raw.replace(/[^0-9]/g, '').slice(0, 5);
    if (filtered !== raw) {
      const caret = input.selectionStart == null ? raw.length : input.selectionStart;
      const before = Math.min(raw.slice(0, caret).replace(/[^0-9]/g, '').length, filtered.length);
      input.value = filtered;
      try {
        input.setSelectionRange(before, before);
      } catch (error) {
        // Ignore engines that refuse a selection here.
      }
    }
    return filtered;
  }

  function wireDetail(id, url) {
    const nameInput = byId('profile-name');
    nameInput.addEventListener('input', () => delayedProfileUpdate('name', id, nameInput.value));
    const hostInput = byId('profile-host');
    hostInput.addEventListener('input', () => delayedProfileUpdate('host', id, hostInput.value));
    const portInput = byId('profile-port');
    portInput.addEventListener('input', () => delayedProfileUpdate('portText', id, filterPort(portInput)));

    byId('skip-tls').addEventListener('change', (event) => {
      send('updateProfile', id, { skipTLSVerification: event.target.checked === true });
    });
    byId('scheme-control').querySelectorAll('button[data-scheme]').forEach((button) => {
      button.addEventListener('click', () => {
        send('updateProfile', id, { scheme: button.getAttribute('data-scheme') });
      });
    });

    byId('delete-profile').addEventListener('click', () => {
      showConfirm('删除这个代理服务？', '该服务的隧道会停止，配置也会从本机移除。', '确认删除',
        () => send('removeProfile', id));
    });

    const start = byId('start-tunnel');
    if (start) {
      start.addEventListener('click', () => {
        showConfirm('确认发布到公网？',
          '公网地址默认没有访问密码。请确认目标服务由你拥有或已获授权，且其中没有不应公开的数据。',
          '确认启动', () => send('startTunnel', id));
      });
    }
    const refresh = byId('refresh-health');
    if (refresh) refresh.addEventListener('click', () => send('refreshHealth', id));
    const stop = byId('stop-tunnel');
    if (stop) stop.addEventListener('click', () => send('stopTunnel', id));

    byId('copy-url').addEventListener('click', () => {
      if (!url) return;
      invoke('copyText', url).then(() => showToast('公网链接已复制'), ignoreFailure('copyText'));
    });
    byId('open-url').addEventListener('click', () => {
      if (url) send('openPublicUrl', url);
    });
    byId('clear-activity').addEventListener('click', () => send('clearActivity', id));
  }

  // ---------- selection ----------

  function switchSelection(id) {
    if (!appState || !id || id === appState.selectedId) return;
    const previous = appState.selectedId;
    appState = Object.assign({}, appState, { selectedId: id });
    renderSidebar();
    renderDetail();
    invoke('selectProfile', id).catch(() => {
      if (appState) {
        appState = Object.assign({}, appState, { selectedId: previous });
        renderSidebar();
        renderDetail();
      }
      showToast('切换服务失败，请重试');
    });
  }

  // ---------- dialogs and toast ----------

  function isShown(id) {
    return !byId(id).classList.contains('hidden');
  }

  // While a dialog is open only its own controls can be used: everything it
  // covers is made inert, so neither the pointer nor the keyboard (Tab and
  // Enter) reaches the shell, and a document opened from the legal dialog
  // takes the legal dialog's controls out of reach until it is closed.
  function updateInert() {
    const documentOpen = isShown('document-modal');
    byId('app-shell').inert = documentOpen || isShown('confirm-modal') || isShown('legal-modal');
    byId('legal-modal').inert = documentOpen;
    byId('confirm-modal').inert = documentOpen || isShown('legal-modal');
  }

  function showLayer(layer) {
    layer.classList.remove('hidden');
    layer.setAttribute('aria-hidden', 'false');
    updateInert();
  }

  function hideLayer(layer) {
    layer.classList.add('hidden');
    layer.setAttribute('aria-hidden', 'true');
    updateInert();
  }

  function showConfirm(title, message, acceptLabel, action) {
    byId('confirm-title').textContent = title;
    byId('confirm-message').textContent = message;
    byId('confirm-accept').textContent = acceptLabel;
    pendingConfirmation = action;
    showLayer(byId('confirm-modal'));
  }

  function hideConfirm() {
    pendingConfirmation = null;
    hideLayer(byId('confirm-modal'));
  }

  function showToast(message) {
    const toast = byId('toast');
    if (toastTimer) clearTimeout(toastTimer);
    toast.textContent = message;
    toast.classList.remove('hidden');
    toastTimer = setTimeout(() => {
      toastTimer = null;
      toast.classList.add('hidden');
    }, TOAST_MS);
  }

  function openDocument(name, title) {
    invoke('readDocument', name).then((content) => {
      byId('document-title').textContent = title;
      const body = byId('document-content');
      body.textContent = typeof content === 'string' ? content : text(content);
      body.scrollTop = 0;
      showLayer(byId('document-modal'));
    }, ignoreFailure('readDocument'));
  }

  function syncLegalAccept() {
    byId('legal-accept').disabled = !byId('legal-checkbox').checked;
  }

  function showLegal() {
    const layer = byId('legal-modal');
    if (!layer.classList.contains('hidden')) return;
    syncLegalAccept();
    showLayer(layer);
  }

  // ---------- static handlers ----------

  function wireStatic() {
    byId('add-profile').addEventListener('click', () => send('addProfile'));
    byId('start-all').addEventListener('click', () => {
      showConfirm('确认全部发布到公网？',
        '这些临时公网链接默认没有访问密码。请确认所有目标服务均由你拥有或已获授权。',
        '全部启动', () => send('startAll'));
    });
    byId('stop-all').addEventListener('click', () => send('stopAll'));

    ['brand-website', 'footer-website', 'legal-website'].forEach((id) => {
      byId(id).addEventListener('click', () => send('openWebsite'));
    });
    byId('sidebar-website').addEventListener('click', () => send('openServiceContactWebsite'));

    byId('footer-terms').addEventListener('click', () => openDocument('TERMS_OF_USE.md', 'FenlorKelvam使用条款'));
    byId('footer-privacy').addEventListener('click', () => openDocument('PRIVACY.md', 'FenlorKelvam隐私说明'));
    document.querySelectorAll('#legal-modal [data-document]').forEach((chip) => {
      chip.addEventListener('click', () => {
        openDocument(chip.getAttribute('data-document'), chip.getAttribute('data-title') || '');
      });
    });

    byId('service-list').addEventListener('click', (event) => {
      const row = event.target && event.target.closest ? event.target.closest('.service-row') : null;
      if (!row) return;
      switchSelection(row.getAttribute('data-profile-id'));
    });

    byId('confirm-cancel').addEventListener('click', hideConfirm);
    byId('confirm-accept').addEventListener('click', () => {
      const action = pendingConfirmation;
      hideConfirm();
      if (action) action();
    });
    byId('document-close').addEventListener('click', () => hideLayer(byId('document-modal')));

    byId('legal-checkbox').addEventListener('change', syncLegalAccept);
    byId('legal-decline').addEventListener('click', () => send('quit'));
    byId('legal-accept').addEventListener('click', () => {
      invoke('acceptLegal').then(() => hideLayer(byId('legal-modal')), ignoreFailure('acceptLegal'));
    });
  }

  function tick() {
    const element = byId('uptime-value');
    const session = appState ? selectedSession() : null;
    if (element && session) {
      element.textContent = formatUptime(session.connectedAt);
    }
  }

  // ---------- start-up ----------

  wireStatic();
  setInterval(tick, TICK_MS);
  if (api && typeof api.onStateChanged === 'function') {
    api.onStateChanged(receiveState);
  }
  invoke('getState').then(receiveState, ignoreFailure('getState'));
})();
