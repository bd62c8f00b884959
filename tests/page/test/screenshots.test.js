// The page at the window's opening size and at its minimum size, in the
// states a user meets most. Each is saved under build/screenshots/page/ for
// a person to look at, and checked for what a screenshot would show wrong:
// a page that scrolls as a whole, header parts that spill or overlap, the
// narrow-window rule.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser.close(); });

const URL = 'https://induction-requiring-pointing-bay.trycloudflare.com';
const T = (s) => `2026-12-15T${s}Z`;

function log(entries) {
  return entries.map(([time, level, message], i) => ({ id: `log-${i}`, date: T(time), level, message }));
}

function others() {
  return [
    h.makeSession({ name: '设计稿预览', host: '192.168.1.23', portText: '5173', local: 'healthy' }),
    h.makeSession({ name: 'NAS 管理后台（仅演示，不要公开真正的后台地址）', host: 'nas.local', portText: '5000' }),
  ];
}

const onlineLog = log([
  ['07:40:00.5', 'info', '正在检查本地服务…'],
  ['07:40:00.61', 'info', '已自动识别本地协议为 HTTP'],
  ['07:40:00.612345678', 'success', '本地服务可访问：http://127.0.0.1:3000'],
  ['07:40:00.7', 'info', '正在启动 Cloudflare Quick Tunnel'],
  ['07:40:01', 'info', '正在申请免费的 trycloudflare.com 域名'],
  ['07:40:04', 'success', '公网 HTTPS 链接已生成'],
  ['07:40:05', 'success', '已连接 Cloudflare 边缘网络'],
]);

const SCENES = {
  empty: () => h.makeState([]),
  legal: () => h.makeState([h.makeSession({ name: '本地网站' })], { legal: 0 }),
  idle: () => h.makeState([h.makeSession({ name: '本地网站', local: 'healthy', activeOrigin: 'http://127.0.0.1:3000', lastCheckedAt: T('07:59:51.123456789') }), ...others()]),
  connecting: () => h.makeState([h.makeSession({ name: '本地网站', status: 'connecting', local: 'healthy', activeOrigin: 'http://127.0.0.1:3000',
    lastCheckedAt: T('07:59:58'), activity: onlineLog.slice(0, 5) }), ...others()]),
  'online-healthy': () => h.makeState([h.makeSession({ name: '本地网站', status: 'online', local: 'healthy', publicKind: 'healthy', publicUrl: URL,
    activeOrigin: 'http://127.0.0.1:3000', connectedAt: T('07:40:05.25'), lastCheckedAt: T('07:59:55.5'), activity: onlineLog }), ...others()]),
  'online-public-error': () => h.makeState([h.makeSession({ name: '本地网站', status: 'online', local: 'healthy', publicKind: 'unhealthy',
    publicMessage: '边缘已连接，但当前网络无法访问公网域名', publicUrl: URL, activeOrigin: 'http://127.0.0.1:3000', connectedAt: T('07:40:05.25'),
    lastCheckedAt: T('07:59:55.5'), activity: [...onlineLog, ...log([['07:41:00', 'warning', 'ICMP proxy feature is disabled error="cannot create ICMPv4 proxy"']])] }), ...others()]),
  'failed-log': () => h.makeState([h.makeSession({ name: '本地网站', status: 'failed', local: 'unhealthy', localMessage: '本地服务不可访问',
    publicKind: 'unhealthy', publicMessage: 'cloudflared 异常退出（代码 1）', activeOrigin: 'http://127.0.0.1:3000', lastCheckedAt: T('07:59:40'),
    activity: log([
      ['07:58:00', 'info', '正在检查本地服务…'],
      ['07:58:00.2', 'success', '本地服务可访问：http://127.0.0.1:3000'],
      ['07:58:00.3', 'info', '正在启动 Cloudflare Quick Tunnel'],
      ['07:58:01', 'warning', 'ICMP proxy feature is disabled error="cannot create ICMPv4 proxy: socket: permission denied"'],
      ['07:58:03', 'error', 'failed to request quick Tunnel: Post "https://api.trycloudflare.com/tunnel": dial tcp: lookup api.trycloudflare.com: no such host'],
      ['07:58:03.5', 'error', 'cloudflared 异常退出（代码 1）'],
    ]) }), ...others()]),
};

const SIZES = [{ width: 1080, height: 760 }, { width: 980, height: 680 }];

describe('screenshots', () => {
  for (const viewport of SIZES) {
    for (const [name, scene] of Object.entries(SCENES)) {
      it(`${name} at ${viewport.width}×${viewport.height}`, async () => {
        const { page, context, errors } = await h.openPage(browser, { state: scene(), viewport });
        await page.evaluate(() => document.fonts.ready);
        await h.screenshot(page, name);
        const layout = await page.evaluate(() => {
          const box = (s) => document.querySelector(s).getBoundingClientRect();
          const header = box('.app-header');
          const brand = box('.brand-button');
          const actions = box('.header-actions');
          const footerLinks = box('.footer-links');
          const footerNote = box('.footer-note');
          return {
            pageScrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
            headerFits: actions.right <= header.right + 0.5 && brand.right <= actions.left,
            footerFits: footerNote.right <= footerLinks.left && footerLinks.right <= innerWidth,
            subtitleShown: getComputedStyle(document.querySelector('.brand-copy small')).display !== 'none',
            detailFits: document.getElementById('detail').scrollWidth <= document.getElementById('detail-scroll').clientWidth,
          };
        });
        assert.equal(layout.pageScrolls, false, 'the page never scrolls as a whole');
        assert.ok(layout.headerFits, 'header parts do not overlap');
        assert.ok(layout.footerFits, 'footer parts do not overlap');
        assert.ok(layout.detailFits, 'the detail view does not overflow sideways');
        assert.equal(layout.subtitleShown, viewport.width > 1010);
        if (name.includes('log') || name.startsWith('online')) {
          // The run log sits below the panels; show it as a user scrolls to it.
          await page.$eval('#detail-scroll', (e) => { e.scrollTop = e.scrollHeight; });
          await h.screenshot(page, name + '-scrolled');
        }
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }

  for (const viewport of SIZES) {
    it(`a document above the legal dialog at ${viewport.width}×${viewport.height}`, async () => {
      const terms = fs.readFileSync(path.join(h.PAGE_DIR, 'docs', 'TERMS_OF_USE.md'), 'utf8');
      const { page, context, errors } = await h.openPage(browser, {
        state: h.makeState([h.makeSession()], { legal: 0 }), viewport, answers: { nativeReadDocument: { value: terms } },
      });
      await page.click('.chip-button[data-document="TERMS_OF_USE.md"]');
      await h.settle(page);
      await page.evaluate(() => document.fonts.ready);
      await h.screenshot(page, 'legal-document');
      const fits = await page.$eval('.document-card', (e) => {
        const r = e.getBoundingClientRect();
        return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      });
      assert.ok(fits, 'the document card fits the window');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
