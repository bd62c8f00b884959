// Loads the FenlorKelvam page into headless Chromium the way the program
// does: the page files are joined into one HTML text (inline stylesheet and
// script, images as data addresses, the loaded-page policy, the bridge script
// ahead of the renderer), and the nineteen native functions are stand-ins
// that record every call and whose answers the test decides.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..', '..');
const PAGE_DIR = path.join(REPO, 'native', 'cmd', 'kelvam');
const SCREENSHOT_DIR = path.join(REPO, 'build', 'screenshots', 'page');

const DEV_POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
const LOADED_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
const STYLE_LINK = '<link rel="stylesheet" href="styles.css">';
const SCRIPT_TAG = '<script src="renderer.js"></script>';

// Bound native functions in binding order, with the page-side member that
// forwards to each and its parameters.
const NATIVE = [
  ['nativeGetState', 'getState', ''],
  ['nativeSelectProfile', 'selectProfile', 'id'],
  ['nativeAddProfile', 'addProfile', ''],
  ['nativeUpdateProfile', 'updateProfile', 'id, patch'],
  ['nativeRemoveProfile', 'removeProfile', 'id'],
  ['nativeStartTunnel', 'startTunnel', 'id'],
  ['nativeStopTunnel', 'stopTunnel', 'id'],
  ['nativeStartAll', 'startAll', ''],
  ['nativeStopAll', 'stopAll', ''],
  ['nativeRefreshHealth', 'refreshHealth', 'id'],
  ['nativeClearActivity', 'clearActivity', 'id'],
  ['nativeAcceptLegal', 'acceptLegal', ''],
  ['nativeGetLegalVersion', 'getLegalVersion', ''],
  ['nativeOpenWebsite', 'openWebsite', ''],
  ['nativeOpenServiceWebsite', 'openServiceContactWebsite', ''],
  ['nativeOpenPublicURL', 'openPublicUrl', 'url'],
  ['nativeCopyText', 'copyText', 'text'],
  ['nativeReadDocument', 'readDocument', 'name'],
  ['nativeQuit', 'quit', ''],
];

// The page-side half of the bridge, statement for statement as the host
// writes it (native/cmd/kelvam/page.cpp, BridgeScript).
function bridgeScript() {
  const lines = NATIVE.map(([native, member, params], i) =>
    `  ${member}: (${params}) => ${native}(${params})${i + 1 === NATIVE.length ? '' : ','}\n`);
  lines.splice(1, 0,
    '  onStateChanged: (callback) => {\n' +
    '    window.__kelvamStateCallback = callback;\n' +
    '    return () => { if (window.__kelvamStateCallback === callback) { window.__kelvamStateCallback = null; } };\n' +
    '  },\n');
  return 'window.__kelvamStateCallback = null;\n' +
    'window.__kelvamReceiveState = (state) => { const callback = window.__kelvamStateCallback; if (callback) { callback(state); } };\n' +
    'window.kelVam = {\n' + lines.join('') + '};\n';
}

function readPageFiles() {
  return {
    html: fs.readFileSync(path.join(PAGE_DIR, 'src', 'index.html'), 'utf8'),
    css: fs.readFileSync(path.join(PAGE_DIR, 'src', 'styles.css'), 'utf8'),
    js: fs.readFileSync(path.join(PAGE_DIR, 'src', 'renderer.js'), 'utf8'),
    app: fs.readFileSync(path.join(PAGE_DIR, 'assets', 'app.png')),
    logo: fs.readFileSync(path.join(PAGE_DIR, 'assets', 'product-logo.png')),
  };
}

function replaceFirst(text, needle, replacement) {
  const at = text.indexOf(needle);
  return at < 0 ? text : text.slice(0, at) + replacement + text.slice(at + needle.length);
}

function assemblePage(files = readPageFiles()) {
  let html = files.html.split(DEV_POLICY).join(LOADED_POLICY);
  html = replaceFirst(html, STYLE_LINK, '<style>' + files.css + '</style>');
  html = html.split('../assets/app.png').join('data:image/png;base64,' + files.app.toString('base64'));
  html = html.split('../assets/product-logo.png').join('data:image/png;base64,' + files.logo.toString('base64'));
  html = replaceFirst(html, SCRIPT_TAG, '<script>\n' + bridgeScript() + files.js + '</script>');
  return html;
}

// Runs in the page before any of its scripts: the stand-in native functions.
// Each call is recorded; its answer is taken from __native.answers[name]:
// undefined → fulfilled with null (getState: with __native.state),
// { value } → fulfilled with value, { error } → rejected with the text,
// { hold: true } → left pending until the test settles it.
function installNatives(names) {
  const native = { calls: [], answers: {}, held: [], state: null };
  window.__native = native;
  native.settle = (name, ok, value) => {
    const index = native.held.findIndex((h) => h.name === name);
    if (index < 0) throw new Error('no held call of ' + name);
    const [held] = native.held.splice(index, 1);
    if (ok) held.resolve(value); else held.reject(value);
  };
  for (const name of names) {
    window[name] = (...args) => {
      native.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const answer = native.answers[name];
      return new Promise((resolve, reject) => {
        if (answer && answer.hold) {
          native.held.push({ name, resolve, reject });
        } else if (answer && 'error' in answer) {
          setTimeout(() => reject(answer.error), 0);
        } else if (answer && 'value' in answer) {
          setTimeout(() => resolve(answer.value), 0);
        } else {
          const value = name === 'nativeGetState' ? native.state : null;
          setTimeout(() => resolve(value === undefined ? null : value), 0);
        }
      });
    };
  }
}

const LAUNCH_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function launchBrowser() {
  // A fresh profile per run; Playwright removes it when the browser closes.
  return chromium.launch({
    executablePath: process.env.KELVAM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: LAUNCH_ARGS,
    timeout: 60000,
  });
}

const PAGE_URL = 'http://kelvam.invalid/';
const START_TIME = new Date('2026-12-15T08:00:00Z');

// Opens the assembled page. `state` is what nativeGetState answers (null:
// the host has nothing yet); `answers` presets the native answers.
async function openPage(browser, { state = null, answers = {}, viewport = { width: 1080, height: 760 },
  timezoneId = 'Asia/Shanghai', time = START_TIME, html = assemblePage() } = {}) {
  const context = await browser.newContext({ viewport, timezoneId, locale: 'zh-CN' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // The clock stands still unless a test moves it.
  await page.clock.install({ time: new Date(time.getTime() - 1000) });
  await page.clock.pauseAt(time);
  await page.addInitScript(installNatives, NATIVE.map(([native]) => native));
  await page.addInitScript(({ state, answers }) => {
    window.__native.state = state;
    Object.assign(window.__native.answers, answers);
  }, { state, answers });
  await page.route(PAGE_URL, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto(PAGE_URL);
  await settle(page);
  return { page, context, errors };
}

// Lets the stand-ins' zero-delay answers and the promise callbacks that
// follow them run (1 ms of page time per round).
async function settle(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.clock.runFor(1);
  }
}

async function push(page, state) {
  await page.evaluate((s) => window.__kelvamReceiveState(s), state);
}

async function calls(page, name) {
  const all = await page.evaluate(() => window.__native.calls);
  return name ? all.filter((c) => c.name === name).map((c) => c.args) : all;
}

async function clearCalls(page) {
  await page.evaluate(() => { window.__native.calls.length = 0; });
}

async function answer(page, name, value) {
  await page.evaluate(([n, v]) => { window.__native.answers[n] = v; }, [name, value]);
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${size.width}x${size.height}-${name}.png`) });
}

// ---------- state fixtures ----------

const LABELS = { idle: '未启动', preparing: '检查中', connecting: '连接中', online: '运行中', stopping: '停止中', failed: '启动失败' };
const HEALTH_LABELS = { healthy: '正常', unhealthy: '异常', unknown: '等待检测', checking: '检测中', inactive: '未启动' };
const RUNNING = new Set(['preparing', 'connecting', 'online', 'stopping']);

function health(kind, message = '') {
  return { kind, message, label: HEALTH_LABELS[kind] || '' };
}

let idCounter = 0;
function makeId() {
  idCounter += 1;
  return `00000000-0000-4000-8000-${String(idCounter).padStart(12, '0')}`;
}

function makeSession({ id = makeId(), name = '本地网站', host = '127.0.0.1', portText = '3000', scheme = '自动',
  skipTLSVerification = false, status = 'idle', local = 'unknown', localMessage = '', publicKind,
  publicMessage = '', publicUrl = null, activeOrigin = '', connectedAt = null, lastCheckedAt = null,
  activity = [], overallLabel } = {}) {
  const pub = publicKind || (status === 'idle' ? 'inactive' : 'checking');
  let overall = LABELS[status];
  if (status === 'online' && local === 'unhealthy') overall = '本地异常';
  if (status === 'online' && pub === 'unhealthy') overall = '公网异常';
  return {
    id,
    profile: { id, name, provider: 'Cloudflare', scheme, host, portText, skipTLSVerification },
    status,
    statusLabel: LABELS[status],
    statusMessage: '',
    isRunning: RUNNING.has(status),
    overallLabel: overallLabel || overall,
    overallHealthy: local === 'healthy' && (!publicUrl || pub === 'healthy'),
    localHealth: health(local, localMessage),
    publicHealth: health(pub, publicMessage),
    publicUrl,
    activeOrigin,
    connectedAt,
    lastCheckedAt,
    activity,
  };
}

function makeState(sessions, { selectedId, legal = 1, version = '2026.8.2' } = {}) {
  return {
    sessions,
    selectedId: selectedId === undefined ? (sessions[0] ? sessions[0].id : '') : selectedId,
    legalAcknowledgementVersion: legal,
    cloudflaredVersion: version,
    runningCount: sessions.filter((s) => s.isRunning).length,
    healthyCount: sessions.filter((s) => s.overallHealthy).length,
  };
}

module.exports = {
  REPO, PAGE_DIR, SCREENSHOT_DIR, DEV_POLICY, LOADED_POLICY, STYLE_LINK, SCRIPT_TAG, NATIVE,
  assemblePage, readPageFiles, bridgeScript, launchBrowser, openPage, settle, push, calls, clearCalls,
  answer, screenshot, makeSession, makeState, health, START_TIME,
};
