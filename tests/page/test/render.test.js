// What the page draws from a state: counters, service rows, the detail view
// for every status and health combination, time formats and escaping.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

async function open(state, options = {}) {
  const opened = await h.openPage(browser, { state, ...options });
  opened.page.on('dialog', (dialog) => { opened.errors.push('dialog: ' + dialog.message()); dialog.dismiss(); });
  return opened;
}

// A summary of what the user sees for the selected service.
async function detailView(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const row = q('.service-row.selected') || q('.service-row');
    const colour = (el) => (el ? [...el.classList].find((c) => c.startsWith('state-')) || '' : '');
    const wide = q('.tunnel-buttons button.wide');
    const second = q('.tunnel-buttons button:not(.wide)');
    const cards = [...document.querySelectorAll('.health-card')];
    return {
      rowColour: colour(row && row.querySelector('.service-icon')),
      rowStateColour: colour(row && row.querySelector('.service-state')),
      rowIcon: row && row.querySelector('.service-icon').textContent,
      rowLabel: row && row.querySelector('.service-state').textContent,
      badgeColour: colour(q('.status-badge')),
      badge: q('.status-badge').textContent,
      wide: wide.textContent,
      wideId: wide.id,
      wideDisabled: wide.disabled,
      second: second.textContent,
      secondId: second.id,
      editable: ['#profile-name', '#profile-host', '#profile-port', '#skip-tls', '#delete-profile', '#scheme-control button']
        .map((s) => [...document.querySelectorAll(s)].every((e) => !e.disabled)),
      url: q('.url-value').textContent,
      urlEmpty: q('.url-value').classList.contains('empty'),
      copyDisabled: q('#copy-url').disabled,
      openDisabled: q('#open-url').disabled,
      local: [colour(cards[0].querySelector('.health-icon')), cards[0].querySelector('.health-label').textContent, cards[0].querySelector('.health-detail').textContent],
      public: [colour(cards[1].querySelector('.health-icon')), cards[1].querySelector('.health-label').textContent, cards[1].querySelector('.health-detail').textContent],
      detailTitle: cards[1].querySelector('.health-detail').title,
    };
  });
}

const URL = 'https://induction-requiring-pointing-bay.trycloudflare.com';
const ALL = [true, true, true, true, true, true];
const NONE = [false, false, false, false, false, false];

describe('status and health', () => {
  const cases = [
    { name: 'idle, local not checked', s: { status: 'idle', local: 'unknown' },
      want: { rowColour: 'state-gray', badge: '未启动', wide: '▶ 启动服务', wideId: 'start-tunnel', secondId: 'refresh-health', second: '⟳ 检查本地', editable: ALL, url: '尚未生成公网地址', urlEmpty: true, copyDisabled: true,
        local: ['state-gray', '等待检测', 'http://127.0.0.1:3000'], public: ['state-gray', '未启动', '启动后生成临时 HTTPS 地址'] } },
    { name: 'idle, local healthy', s: { status: 'idle', local: 'healthy', activeOrigin: 'http://127.0.0.1:3000' },
      want: { rowColour: 'state-green', badgeColour: 'state-green', badge: '未启动', local: ['state-green', '正常', 'http://127.0.0.1:3000'] } },
    { name: 'idle, local inactive', s: { status: 'idle', local: 'inactive' }, want: { rowColour: 'state-gray' } },
    { name: 'idle, local down', s: { status: 'idle', local: 'unhealthy', localMessage: '本地服务不可访问' },
      want: { rowColour: 'state-red', badge: '未启动', local: ['state-red', '异常', '本地服务不可访问'] } },
    { name: 'preparing', s: { status: 'preparing', local: 'checking' },
      want: { rowColour: 'state-blue', badge: '检查中', wide: '◌ 检查中', wideDisabled: true, secondId: 'stop-tunnel', second: '■ 停止', editable: NONE,
        local: ['state-blue', '检测中', 'http://127.0.0.1:3000'], url: '尚未生成公网地址' } },
    { name: 'connecting without address', s: { status: 'connecting', local: 'healthy' },
      want: { rowColour: 'state-blue', badge: '连接中', wide: '◌ 连接中', wideDisabled: true, url: '正在建立公网隧道…', urlEmpty: true, copyDisabled: true, openDisabled: true } },
    { name: 'online and healthy', s: { status: 'online', local: 'healthy', publicKind: 'healthy', publicUrl: URL },
      want: { rowColour: 'state-green', rowIcon: '◎', badge: '运行中', wide: '● 运行中', wideDisabled: true, secondId: 'stop-tunnel', editable: NONE,
        url: URL, urlEmpty: false, copyDisabled: false, openDisabled: false, public: ['state-green', '正常', URL] } },
    { name: 'online, public address unreachable', s: { status: 'online', local: 'healthy', publicKind: 'unhealthy', publicMessage: '边缘已连接，但当前网络无法访问公网域名', publicUrl: URL },
      want: { rowColour: 'state-red', rowStateColour: 'state-red', badgeColour: 'state-red', badge: '公网异常', rowLabel: '公网异常', wide: '● 运行中',
        public: ['state-red', '异常', '边缘已连接，但当前网络无法访问公网域名'], detailTitle: '边缘已连接，但当前网络无法访问公网域名' } },
    { name: 'online, local service down', s: { status: 'online', local: 'unhealthy', localMessage: '本地服务不可访问', publicKind: 'healthy', publicUrl: URL },
      want: { rowColour: 'state-red', badge: '本地异常', wide: '● 运行中' } },
    { name: 'stopping', s: { status: 'stopping', local: 'healthy', publicUrl: URL },
      want: { rowColour: 'state-blue', badge: '停止中', wide: '◌ 停止中', secondId: 'stop-tunnel', editable: NONE } },
    { name: 'failed', s: { status: 'failed', local: 'healthy', publicKind: 'unhealthy', publicMessage: '连接 Cloudflare 超时，请检查网络后重试' },
      want: { rowColour: 'state-red', badge: '启动失败', wideId: 'start-tunnel', wideDisabled: false, secondId: 'refresh-health', editable: ALL, url: '尚未生成公网地址' } },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const { page, context, errors } = await open(h.makeState([h.makeSession(c.s)]));
      const view = await detailView(page);
      for (const [key, value] of Object.entries(c.want)) {
        assert.deepEqual(view[key], value, key);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('header and list', () => {
  it('shows the placeholders until the first state arrives', async () => {
    const { page, context } = await open(null, { answers: { nativeGetState: { error: 'not ready' } } });
    assert.equal(await page.textContent('#service-count'), '1 个服务');
    assert.equal(await page.textContent('#running-count'), '0 个运行中');
    assert.equal(await page.textContent('#cloudflared-version'), 'cloudflared 检测中');
    assert.equal(await page.innerHTML('#service-list'), '');
    assert.equal(await page.innerHTML('#detail'), '');
    for (const id of ['confirm-modal', 'document-modal', 'legal-modal', 'toast']) {
      assert.ok(await page.$eval('#' + id, (e) => e.classList.contains('hidden')), id);
    }
    assert.equal(await page.$eval('#legal-accept', (e) => e.disabled), true);
    // The first push replaces the placeholders.
    await h.push(page, h.makeState([h.makeSession(), h.makeSession()], { version: '未找到' }));
    assert.equal(await page.textContent('#service-count'), '2 个服务');
    assert.equal(await page.textContent('#cloudflared-version'), 'cloudflared 未找到');
    await context.close();
  });

  it('subscribes before asking for the state, and shows whichever arrives last', async () => {
    const { page, context } = await open(null, { answers: { nativeGetState: { hold: true } } });
    const order = (await h.calls(page)).map((c) => c.name);
    assert.deepEqual(order, ['nativeGetState']);
    await h.push(page, h.makeState([h.makeSession({ name: '推送' })]));
    assert.equal(await page.textContent('.service-copy strong'), '推送');
    await page.evaluate((s) => window.__native.settle('nativeGetState', true, s), h.makeState([h.makeSession({ name: '查询' })]));
    await h.settle(page);
    assert.equal(await page.textContent('.service-copy strong'), '查询');
    await context.close();
  });

  it('counts services and running tunnels and enables start-all and stop-all accordingly', async () => {
    const cases = [
      { sessions: [], startAll: true, stopAll: true, count: '0 个服务', running: '0 个运行中' },
      { sessions: [h.makeSession(), h.makeSession({ status: 'online' })], startAll: false, stopAll: false, count: '2 个服务', running: '1 个运行中' },
      { sessions: [h.makeSession({ status: 'connecting' }), h.makeSession({ status: 'online' })], startAll: true, stopAll: false, running: '2 个运行中' },
      { sessions: [h.makeSession(), h.makeSession({ status: 'failed' })], startAll: false, stopAll: true, running: '0 个运行中' },
    ];
    const { page, context } = await open(h.makeState([]));
    for (const c of cases) {
      await h.push(page, h.makeState(c.sessions));
      assert.equal(await page.$eval('#start-all', (e) => e.disabled), c.startAll, 'start-all');
      assert.equal(await page.$eval('#stop-all', (e) => e.disabled), c.stopAll, 'stop-all');
      assert.equal(await page.textContent('#running-count'), c.running);
      if (c.count) assert.equal(await page.textContent('#service-count'), c.count);
    }
    await h.push(page, h.makeState([]));
    assert.equal(await page.textContent('#detail'), '请选择一个代理服务');
    assert.equal(await page.$$eval('#detail .empty-detail', (e) => e.length), 1);
    await context.close();
  });

  it('falls back to the first service when the selection names none, marking no row', async () => {
    const a = h.makeSession({ name: '甲' });
    const b = h.makeSession({ name: '乙' });
    const { page, context } = await open(h.makeState([a, b], { selectedId: 'gone' }));
    assert.equal(await page.$$eval('.service-row.selected', (e) => e.length), 0);
    assert.equal(await page.inputValue('#profile-name'), '甲');
    await h.push(page, h.makeState([a, b], { selectedId: b.id }));
    assert.deepEqual(await page.$$eval('.service-row', (rows) => rows.map((r) => [r.dataset.profileId, r.classList.contains('selected')])),
      [[a.id, false], [b.id, true]]);
    assert.equal(await page.inputValue('#profile-name'), '乙');
    await context.close();
  });

  it('lists an empty or blank name as 未命名服务 while the field keeps the stored text', async () => {
    const blank = h.makeSession({ name: '   ', host: 'my-nas.local', portText: '08080' });
    const { page, context } = await open(h.makeState([blank, h.makeSession({ name: '' })]));
    assert.deepEqual(await page.$$eval('.service-copy strong', (e) => e.map((x) => x.textContent)), ['未命名服务', '未命名服务']);
    assert.equal(await page.textContent('.service-copy small'), 'my-nas.local:08080');
    assert.equal(await page.inputValue('#profile-name'), '   ');
    await context.close();
  });
});

describe('texts from the state are never markup', () => {
  it('shows hostile names, hosts, labels and log lines as text', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const session = h.makeSession({
      name: evil, host: '"><script>alert(2)</script>', portText: "3'0",
      status: 'failed', local: 'unhealthy', localMessage: '<b onmouseover=alert(3)>x</b>',
      overallLabel: '<i>启动失败</i>',
      activity: [{ id: 'a', date: '2026-12-15T07:59:00Z', level: 'error', message: '<svg onload=alert(4)>' }],
    });
    const { page, context, errors } = await open(h.makeState([session]));
    await h.settle(page);
    assert.equal(await page.textContent('.service-copy strong'), evil);
    assert.equal(await page.inputValue('#profile-name'), evil);
    assert.equal(await page.inputValue('#profile-host'), '"><script>alert(2)</script>');
    assert.equal(await page.textContent('.activity-message'), '<svg onload=alert(4)>');
    assert.equal(await page.textContent('.status-badge'), '<i>启动失败</i>');
    const injected = await page.evaluate(() => document.querySelectorAll(':is(#service-list, #detail) :is(img, svg, script, i, b)').length);
    assert.equal(injected, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('times', () => {
  it('shows clock times in local 24-hour form, whatever the fraction digits', async () => {
    // The page runs in Asia/Shanghai (UTC+8).
    const session = h.makeSession({
      status: 'online', publicUrl: URL,
      lastCheckedAt: '2026-12-15T16:00:05.123456789Z',
      connectedAt: '2026-12-15T07:59:53.5Z',
      activity: [
        { id: '1', date: '2026-12-15T04:05:06Z', level: 'info', message: 'a' },
        { id: '2', date: '2026-12-15T04:05:07.1+02:00', level: 'info', message: 'b' },
        { id: '3', date: 'not a time', level: 'info', message: 'c' },
      ],
    });
    const { page, context } = await open(h.makeState([session]));
    assert.equal(await page.textContent('.health-time'), '00:00:05');
    const facts = await page.$$eval('.fact-value', (e) => e.map((x) => x.textContent));
    assert.deepEqual(facts, ['http://127.0.0.1:3000', '15:59:53', '00:00:06']);
    assert.deepEqual(await page.$$eval('.activity-time', (e) => e.map((x) => x.textContent)), ['—', '10:05:07', '12:05:06']);
    await context.close();
  });

  it('ticks the running time every second, from zero for a future start and past 99 hours', async () => {
    const cases = [
      { connectedAt: '2026-12-15T07:59:53.999999999Z', first: '00:00:06', later: '00:00:07' },
      { connectedAt: '2026-12-15T08:00:30Z', first: '00:00:00', later: '00:00:00' },
      { connectedAt: '2026-12-11T04:00:00Z', first: '100:00:00', later: '100:00:01' },
      { connectedAt: null, first: '—', later: '—' },
    ];
    for (const c of cases) {
      const { page, context } = await open(h.makeState([h.makeSession({ status: 'online', connectedAt: c.connectedAt })]));
      // openPage has let 2 ms pass; the tick runs on whole seconds after start.
      assert.equal(await page.textContent('#uptime-value'), c.first, c.connectedAt);
      await page.clock.runFor(1000);
      assert.equal(await page.textContent('#uptime-value'), c.later, c.connectedAt);
      await context.close();
    }
  });

  it('shows — for absent times', async () => {
    const { page, context } = await open(h.makeState([h.makeSession()]));
    assert.equal(await page.textContent('.health-time'), '—');
    assert.deepEqual(await page.$$eval('.fact-value', (e) => e.map((x) => x.textContent)).then((v) => v.slice(1)), ['—', '—']);
    await context.close();
  });
});

describe('detail contents', () => {
  it('composes the local target from the profile until an origin is known', async () => {
    const cases = [
      [{ scheme: 'HTTPS', host: '::1', portText: '8443' }, 'https://::1:8443'],
      [{ scheme: '自动', host: 'nas', portText: '' }, 'http://nas:'],
      [{ scheme: 'HTTP', host: '10.0.0.2', portText: '80', activeOrigin: 'http://10.0.0.2:80' }, 'http://10.0.0.2:80'],
      [{ scheme: '自动', host: 'h', portText: '1', activeOrigin: 'https://h:1' }, 'https://h:1'],
    ];
    const { page, context } = await open(h.makeState([]));
    for (const [profile, target] of cases) {
      await h.push(page, h.makeState([h.makeSession(profile)]));
      assert.equal(await page.textContent('.fact-value'), target);
      assert.equal(await page.textContent('.health-card .health-detail'), target);
      assert.equal(await page.$eval('#scheme-control .active', (e) => e.dataset.scheme), profile.scheme);
    }
    await context.close();
  });

  it('lists log entries newest first, coloured by level', async () => {
    const levels = ['info', 'success', 'warning', 'error', 'debug'];
    const activity = levels.map((level, i) => ({ id: String(i), date: `2026-12-15T07:00:0${i}Z`, level, message: level }));
    const { page, context } = await open(h.makeState([h.makeSession({ activity })]));
    const rows = await page.$$eval('.activity-row', (e) => e.map((r) => [r.querySelector('.activity-message').textContent, [...r.classList].find((c) => c.startsWith('state-'))]));
    assert.deepEqual(rows, [['debug', 'state-gray'], ['error', 'state-red'], ['warning', 'state-orange'], ['success', 'state-green'], ['info', 'state-blue']]);
    await h.push(page, h.makeState([h.makeSession({ activity: [] })]));
    assert.equal(await page.textContent('.activity-list'), '暂无运行记录');
    await context.close();
  });

  it('draws the certificate switch from the profile and the advanced section closed', async () => {
    const { page, context } = await open(h.makeState([h.makeSession({ skipTLSVerification: true })]));
    assert.equal(await page.$eval('#skip-tls', (e) => e.checked), true);
    assert.equal(await page.$eval('details.advanced', (e) => e.open), false);
    await context.close();
  });
});
