// What the user does: switching services, editing fields (pause per field,
// port filter, caret through pushes), confirmations, documents, the legal
// dialog, toasts and the buttons that call the host directly.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

const URL = 'https://wave-calm-river-sun.trycloudflare.com';

async function open(state, options) {
  const opened = await h.openPage(browser, { state, ...options });
  await h.clearCalls(opened.page);
  return opened;
}

const visible = (page, selector) => page.$eval(selector, (e) => !e.classList.contains('hidden') && e.getAttribute('aria-hidden') !== 'true' && getComputedStyle(e).display !== 'none');

// The element that a click at the centre of `selector` would reach.
const topmostAt = (page, selector) => page.$eval(selector, (e) => {
  e.style.pointerEvents = 'auto';
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return hit === e || e.contains(hit);
});

describe('switching the selected service', () => {
  it('redraws at once, calls the host once and ignores the selected row', async () => {
    const a = h.makeSession({ name: '甲' });
    const b = h.makeSession({ name: '乙', host: '192.168.1.20' });
    const { page, context } = await open(h.makeState([a, b]), { answers: { nativeSelectProfile: { hold: true } } });
    await page.click(`.service-row[data-profile-id="${b.id}"]`);
    // Before the host answers, the new service is already shown.
    assert.equal(await page.inputValue('#profile-name'), '乙');
    assert.equal(await page.$eval('.service-row.selected', (e) => e.dataset.profileId), b.id);
    assert.deepEqual(await h.calls(page, 'nativeSelectProfile'), [[b.id]]);
    await page.click(`.service-row[data-profile-id="${b.id}"]`);
    await page.click(`.service-row[data-profile-id="${b.id}"] .service-copy small`);
    assert.equal((await h.calls(page, 'nativeSelectProfile')).length, 1);
    await context.close();
  });

  it('reverts and shows a toast when the host refuses, hiding it after 1800 ms', async () => {
    const a = h.makeSession({ name: '甲' });
    const b = h.makeSession({ name: '乙' });
    const { page, context } = await open(h.makeState([a, b]), { answers: { nativeSelectProfile: { error: '无法保存配置：disk full' } } });
    await page.click(`.service-row[data-profile-id="${b.id}"]`);
    await h.settle(page);
    assert.equal(await page.inputValue('#profile-name'), '甲');
    assert.equal(await page.$eval('.service-row.selected', (e) => e.dataset.profileId), a.id);
    assert.equal(await page.textContent('#toast'), '切换服务失败，请重试');
    assert.ok(await visible(page, '#toast'));
    await page.clock.runFor(1700);
    assert.ok(await visible(page, '#toast'));
    await page.clock.runFor(150);
    assert.ok(!(await visible(page, '#toast')));
    await context.close();
  });

  it('selects the first row when the selection names no service', async () => {
    const a = h.makeSession();
    const { page, context } = await open(h.makeState([a, h.makeSession()], { selectedId: 'nobody' }));
    await page.click(`.service-row[data-profile-id="${a.id}"]`);
    assert.deepEqual(await h.calls(page, 'nativeSelectProfile'), [[a.id]]);
    await context.close();
  });
});

describe('editing fields', () => {
  it('sends a text field 320 ms after the last input, one patch per field', async () => {
    const a = h.makeSession({ name: 'web', host: '127.0.0.1' });
    const { page, context } = await open(h.makeState([a]));
    await page.click('#profile-name');
    await page.keyboard.press('End');
    await page.keyboard.type('ab');
    await page.clock.runFor(200);
    await page.keyboard.type('c');
    await page.click('#profile-host');
    await page.keyboard.press('End');
    await page.keyboard.type('0');
    await page.clock.runFor(319);
    assert.deepEqual(await h.calls(page, 'nativeUpdateProfile'), []);
    await page.clock.runFor(2);
    assert.deepEqual(await h.calls(page, 'nativeUpdateProfile'), [[a.id, { name: 'webabc' }], [a.id, { host: '127.0.0.10' }]]);
    await page.clock.runFor(1000);
    assert.equal((await h.calls(page, 'nativeUpdateProfile')).length, 2);
    await context.close();
  });

  it('keys the pause by field name, so the same field of another service cancels it', async () => {
    const a = h.makeSession({ name: '甲' });
    const b = h.makeSession({ name: '乙' });
    const { page, context } = await open(h.makeState([a, b]));
    await page.click('#profile-name');
    await page.keyboard.press('End');
    await page.keyboard.type('1');
    await page.click('#profile-host');
    await page.keyboard.press('End');
    await page.keyboard.type('9');
    await page.clock.runFor(100);
    await page.click(`.service-row[data-profile-id="${b.id}"]`);
    await page.click('#profile-name');
    await page.keyboard.press('End');
    await page.keyboard.type('2');
    await page.clock.runFor(400);
    // The host edit of 甲 still goes out with 甲's id; its name edit was
    // replaced by the name edit of 乙.
    assert.deepEqual(await h.calls(page, 'nativeUpdateProfile'), [[a.id, { host: '127.0.0.19' }], [b.id, { name: '乙2' }]]);
    await context.close();
  });

  it('filters the port to five ASCII digits while typing and pasting', async () => {
    const a = h.makeSession({ portText: '' });
    const { page, context } = await open(h.makeState([a]));
    await page.click('#profile-port');
    await page.keyboard.type('8a0');
    assert.equal(await page.inputValue('#profile-port'), '80');
    await page.keyboard.type('８x');
    assert.equal(await page.inputValue('#profile-port'), '80');
    await page.keyboard.type('8012');
    assert.equal(await page.inputValue('#profile-port'), '80801');
    await page.clock.runFor(320);
    await page.fill('#profile-port', '');
    await page.keyboard.insertText('12ab34567');
    assert.equal(await page.inputValue('#profile-port'), '12345');
    await page.clock.runFor(320);
    const sent = (await h.calls(page, 'nativeUpdateProfile')).map((c) => c[1].portText);
    assert.deepEqual(sent, ['80801', '12345']);
    await context.close();
  });

  it('keeps the typed text, focus and caret when a push rebuilds the view', async () => {
    const a = h.makeSession({ name: 'abcdef' });
    const { page, context } = await open(h.makeState([a]));
    await page.click('#profile-name');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.type('X');
    // A health push arrives with the stored (old) name.
    await h.push(page, h.makeState([{ ...a, lastCheckedAt: '2026-12-15T08:00:00Z' }]));
    const field = await page.$eval('#profile-name', (e) => [document.activeElement === e, e.value, e.selectionStart, e.selectionEnd]);
    assert.deepEqual(field, [true, 'abXcdef', 3, 3]);
    await page.keyboard.type('Y');
    await page.clock.runFor(320);
    assert.deepEqual(await h.calls(page, 'nativeUpdateProfile'), [[a.id, { name: 'abXYcdef' }]]);
    // Once the host has answered, the stored value is shown again.
    await h.push(page, h.makeState([{ ...a, profile: { ...a.profile, name: 'abXYcdef' } }]));
    await h.settle(page);
    assert.equal(await page.inputValue('#profile-name'), 'abXYcdef');
    // Selections survive as well.
    await page.keyboard.press('Shift+ArrowLeft');
    await h.push(page, h.makeState([{ ...a, profile: { ...a.profile, name: 'abXYcdef' } }]));
    assert.deepEqual(await page.$eval('#profile-name', (e) => [e.selectionStart, e.selectionEnd]), [3, 4]);
    await context.close();
  });

  it('sends the protocol and the certificate switch at once, also for the active protocol', async () => {
    const a = h.makeSession({ scheme: 'HTTP' });
    const { page, context } = await open(h.makeState([a]));
    await page.click('#scheme-control [data-scheme="HTTPS"]');
    await page.click('#scheme-control [data-scheme="HTTP"]');
    await page.click('#scheme-control [data-scheme="自动"]');
    await page.click('details.advanced summary');
    await page.click('#skip-tls');
    assert.deepEqual(await h.calls(page, 'nativeUpdateProfile'), [
      [a.id, { scheme: 'HTTPS' }], [a.id, { scheme: 'HTTP' }], [a.id, { scheme: '自动' }], [a.id, { skipTLSVerification: true }],
    ]);
    await context.close();
  });

  it('disables every editing control while the tunnel runs', async () => {
    const { page, context } = await open(h.makeState([h.makeSession({ status: 'online', publicUrl: URL })]));
    const disabled = await page.$$eval('#profile-name, #profile-host, #profile-port, #skip-tls, #delete-profile, #scheme-control button', (e) => e.map((x) => x.disabled));
    assert.ok(disabled.every(Boolean));
    await page.click('#profile-host', { force: true });
    await page.keyboard.type('zz');
    await page.clock.runFor(400);
    assert.deepEqual(await h.calls(page, 'nativeUpdateProfile'), []);
    await context.close();
  });
});

describe('confirmations', () => {
  const table = [
    { button: '#start-tunnel', title: '确认发布到公网？', message: '公网地址默认没有访问密码。请确认目标服务由你拥有或已获授权，且其中没有不应公开的数据。', accept: '确认启动', call: 'nativeStartTunnel', withId: true },
    { button: '#delete-profile', title: '删除这个代理服务？', message: '该服务的隧道会停止，配置也会从本机移除。', accept: '确认删除', call: 'nativeRemoveProfile', withId: true },
    { button: '#start-all', title: '确认全部发布到公网？', message: '这些临时公网链接默认没有访问密码。请确认所有目标服务均由你拥有或已获授权。', accept: '全部启动', call: 'nativeStartAll', withId: false },
  ];

  for (const c of table) {
    it(`${c.accept}: asks first, cancels cleanly, and acts on the service it was opened for`, async () => {
      const a = h.makeSession({ name: '甲' });
      const b = h.makeSession({ name: '乙' });
      const { page, context } = await open(h.makeState([a, b]));
      await page.click(c.button);
      assert.ok(await visible(page, '#confirm-modal'));
      assert.deepEqual(await page.$$eval('#confirm-title, #confirm-message, #confirm-accept, #confirm-cancel', (e) => e.map((x) => x.textContent)),
        [c.title, c.message, '取消', c.accept]);
      await page.click('#confirm-cancel');
      assert.ok(!(await visible(page, '#confirm-modal')));
      assert.deepEqual(await h.calls(page, c.call), []);

      await page.click(c.button);
      // The host moves the selection elsewhere while the dialog is open.
      await h.push(page, h.makeState([a, b], { selectedId: b.id }));
      assert.ok(await visible(page, '#confirm-modal'));
      await page.click('#confirm-accept');
      assert.ok(!(await visible(page, '#confirm-modal')));
      assert.deepEqual(await h.calls(page, c.call), [c.withId ? [a.id] : []]);
      // Accepting again does nothing: the action was used up.
      await page.evaluate(() => document.getElementById('confirm-accept').click());
      assert.equal((await h.calls(page, c.call)).length, 1);
      await context.close();
    });
  }

  it('stops a tunnel, stops all, checks, clears, copies and opens without asking', async () => {
    const a = h.makeSession({ status: 'online', publicUrl: URL });
    const b = h.makeSession();
    const { page, context } = await open(h.makeState([a, b]));
    await page.click('#stop-tunnel');
    await page.click('#stop-all');
    await page.click('#clear-activity');
    await page.click('#open-url');
    await page.click('#copy-url');
    await page.click('#add-profile');
    await page.click('#brand-website');
    await page.click('#footer-website');
    await page.click('#sidebar-website');
    await h.push(page, h.makeState([a, b], { selectedId: b.id }));
    await page.click('#refresh-health');
    assert.deepEqual((await h.calls(page)).map((c) => [c.name, ...c.args]), [
      ['nativeStopTunnel', a.id], ['nativeStopAll'], ['nativeClearActivity', a.id], ['nativeOpenPublicURL', URL],
      ['nativeCopyText', URL], ['nativeAddProfile'], ['nativeOpenWebsite'], ['nativeOpenWebsite'], ['nativeOpenServiceWebsite'],
      ['nativeRefreshHealth', b.id],
    ]);
    assert.ok(!(await visible(page, '#confirm-modal')));
    await context.close();
  });
});

describe('toasts', () => {
  it('confirms a copy, restarts on a new toast and shows nothing when copying fails', async () => {
    const a = h.makeSession({ status: 'online', publicUrl: URL });
    const b = h.makeSession();
    const { page, context } = await open(h.makeState([a, b]));
    await page.click('#copy-url');
    await h.settle(page);
    assert.equal(await page.textContent('#toast'), '公网链接已复制');
    await page.clock.runFor(1000);
    await h.answer(page, 'nativeSelectProfile', { error: 'x' });
    await page.click(`.service-row[data-profile-id="${b.id}"]`);
    await h.settle(page);
    assert.equal(await page.textContent('#toast'), '切换服务失败，请重试');
    await page.clock.runFor(1000);
    assert.ok(await visible(page, '#toast'), 'the second toast keeps its own 1800 ms');
    await page.clock.runFor(800);
    assert.ok(!(await visible(page, '#toast')));

    await h.answer(page, 'nativeCopyText', { error: '无法打开剪贴板：busy' });
    await page.click('#copy-url');
    await h.settle(page);
    assert.ok(!(await visible(page, '#toast')));
    await context.close();
  });

  it('shows above an open dialog', async () => {
    const a = h.makeSession();
    const { page, context } = await open(h.makeState([a, h.makeSession()]), { answers: { nativeSelectProfile: { error: 'x' } } });
    await page.click('#start-tunnel');
    await page.evaluate((id) => document.querySelector(`.service-row[data-profile-id="${id}"]`).click(), (await page.$$eval('.service-row', (e) => e[1].dataset.profileId)));
    await h.settle(page);
    assert.ok(await visible(page, '#toast'));
    assert.ok(await topmostAt(page, '#toast'));
    await context.close();
  });
});

describe('documents', () => {
  it('opens the footer documents with their titles, as plain text', async () => {
    const markdown = '# 标题\n\n- 第一点 `code`\n<b>不是粗体</b>\n';
    const { page, context } = await open(h.makeState([h.makeSession()]), { answers: { nativeReadDocument: { value: markdown } } });
    await page.click('#footer-terms');
    await h.settle(page);
    assert.ok(await visible(page, '#document-modal'));
    assert.equal(await page.textContent('#document-title'), 'FenlorKelvam使用条款');
    assert.equal(await page.$eval('#document-content', (e) => e.textContent), markdown);
    assert.equal(await page.$$eval('#document-content *', (e) => e.length), 0);
    await page.click('#document-close');
    assert.ok(!(await visible(page, '#document-modal')));
    await page.click('#footer-privacy');
    await h.settle(page);
    assert.equal(await page.textContent('#document-title'), 'FenlorKelvam隐私说明');
    assert.deepEqual(await h.calls(page, 'nativeReadDocument'), [['TERMS_OF_USE.md'], ['PRIVACY.md']]);
    await context.close();
  });

  it('opens no dialog when the host refuses the document', async () => {
    const { page, context } = await open(h.makeState([h.makeSession()]), { answers: { nativeReadDocument: { error: '不允许读取该文档' } } });
    await page.click('#footer-terms');
    await h.settle(page);
    assert.ok(!(await visible(page, '#document-modal')));
    await context.close();
  });
});

describe('legal acknowledgement', () => {
  it('gates the page until accepted, with the agree button following the checkbox', async () => {
    const a = h.makeSession();
    const { page, context } = await open(h.makeState([a], { legal: 0 }), { answers: { nativeAcceptLegal: { error: '无法保存配置' } } });
    assert.ok(await visible(page, '#legal-modal'));
    assert.ok(await topmostAt(page, '#legal-accept'));
    assert.ok(!(await topmostAt(page, '#add-profile')), 'the shell is covered');
    assert.equal(await page.$eval('#legal-accept', (e) => e.disabled), true);
    await page.click('#legal-checkbox');
    assert.equal(await page.$eval('#legal-accept', (e) => e.disabled), false);
    await page.click('#legal-check-row span');
    assert.equal(await page.$eval('#legal-accept', (e) => e.disabled), true);
    await page.click('#legal-checkbox');
    // Pushes while the dialog is open leave the checkbox alone.
    await h.push(page, h.makeState([a], { legal: 0 }));
    assert.equal(await page.$eval('#legal-checkbox', (e) => e.checked), true);
    assert.equal(await page.$eval('#legal-accept', (e) => e.disabled), false);
    // A failed acceptance keeps the dialog.
    await page.click('#legal-accept');
    await h.settle(page);
    assert.ok(await visible(page, '#legal-modal'));
    await h.answer(page, 'nativeAcceptLegal', { value: null });
    await page.click('#legal-accept');
    await h.push(page, h.makeState([a], { legal: 1 }));
    await h.settle(page);
    assert.ok(!(await visible(page, '#legal-modal')));
    await h.push(page, h.makeState([a], { legal: 1 }));
    assert.ok(!(await visible(page, '#legal-modal')));
    assert.deepEqual((await h.calls(page)).map((c) => [c.name, ...c.args]), [['nativeAcceptLegal'], ['nativeAcceptLegal']]);
    await context.close();
  });

  it('lets the keyboard reach only the top dialog\'s controls', async () => {
    const { page, context } = await open(h.makeState([h.makeSession()], { legal: 0 }), { answers: { nativeReadDocument: { value: '# 使用条款\n' } } });
    const focusTrail = async (n) => {
      const trail = [];
      for (let i = 0; i < n; i += 1) {
        await page.keyboard.press('Tab');
        trail.push(await page.evaluate(() => {
          const e = document.activeElement;
          return e && e !== document.body ? (e.closest('.modal-layer') || { id: 'shell' }).id : 'none';
        }));
      }
      return trail;
    };
    const legalTrail = await focusTrail(12);
    assert.ok(legalTrail.every((where) => where === 'legal-modal' || where === 'none'), legalTrail.join());
    assert.ok(legalTrail.includes('legal-modal'));
    await page.click('.chip-button[data-document="TERMS_OF_USE.md"]');
    await h.settle(page);
    const documentTrail = await focusTrail(4);
    assert.ok(documentTrail.every((where) => where === 'document-modal' || where === 'none'), documentTrail.join());
    await page.click('#document-close');
    await page.focus('#legal-decline');
    await page.keyboard.press('Enter');
    assert.deepEqual((await h.calls(page)).map((c) => c.name), ['nativeReadDocument', 'nativeQuit']);
    await context.close();
  });

  it('frees the shell again once accepted', async () => {
    const { page, context } = await open(h.makeState([h.makeSession()], { legal: 0 }));
    await page.click('#legal-checkbox');
    await page.click('#legal-accept');
    await h.settle(page);
    await page.focus('#add-profile');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-profile');
    await page.click('#start-all');
    assert.ok(await visible(page, '#confirm-modal'));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.modal-layer') && document.activeElement.closest('.modal-layer').id), 'confirm-modal');
    await context.close();
  });

  it('stays away once version 1 is stored', async () => {
    const { page, context } = await open(h.makeState([h.makeSession()], { legal: 1 }));
    assert.ok(!(await visible(page, '#legal-modal')));
    await context.close();
  });

  it('quits on decline and opens the chips\' documents above itself', async () => {
    const { page, context } = await open(h.makeState([h.makeSession()], { legal: 0 }), { answers: { nativeReadDocument: { value: '# 第三方软件声明\n' } } });
    const chips = await page.$$eval('.chip-button', (e) => e.map((c) => [c.dataset.document, c.dataset.title, c.textContent]));
    assert.deepEqual(chips, [
      ['TERMS_OF_USE.md', '完整使用条款', '▤ 完整使用条款'],
      ['PRIVACY.md', '完整隐私说明', '▤ 完整隐私说明'],
      ['THIRD_PARTY_NOTICES.md', '第三方软件声明', '▤ 第三方软件声明'],
    ]);
    await page.click('.chip-button[data-document="THIRD_PARTY_NOTICES.md"]');
    await h.settle(page);
    assert.equal(await page.textContent('#document-title'), '第三方软件声明');
    assert.ok(await topmostAt(page, '#document-close'), 'the document lies above the legal dialog');
    await page.click('#document-close');
    assert.ok(await visible(page, '#legal-modal'));
    assert.ok(await topmostAt(page, '#legal-decline'));
    await page.click('#legal-website');
    await page.click('#legal-decline');
    assert.deepEqual((await h.calls(page)).map((c) => [c.name, ...c.args]), [
      ['nativeReadDocument', 'THIRD_PARTY_NOTICES.md'], ['nativeOpenWebsite'], ['nativeQuit'],
    ]);
    await context.close();
  });
});

describe('public address buttons', () => {
  it('do nothing without an address', async () => {
    const { page, context } = await open(h.makeState([h.makeSession({ status: 'connecting' })]));
    assert.deepEqual(await page.$$eval('#copy-url, #open-url', (e) => e.map((x) => x.disabled)), [true, true]);
    await page.evaluate(() => { document.getElementById('copy-url').disabled = false; document.getElementById('copy-url').click(); document.getElementById('open-url').disabled = false; document.getElementById('open-url').click(); });
    assert.deepEqual(await h.calls(page), []);
    await context.close();
  });
});
