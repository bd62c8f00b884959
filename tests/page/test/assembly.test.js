// The page files as the host embeds them: the fixed texts that page assembly
// replaces, texts that would end an inline element early, the images, and
// the assembled page itself.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

function count(text, needle) {
  return text.split(needle).length - 1;
}

function pngInfo(buffer) {
  assert.equal(buffer.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  assert.equal(buffer.subarray(12, 16).toString('latin1'), 'IHDR');
  return {
    width: buffer.readUInt32BE(16),
    height: buffer.readUInt32BE(20),
    bitDepth: buffer[24],
    colourType: buffer[25],
  };
}

describe('page files', () => {
  const files = h.readPageFiles();

  it('carry each fixed text of page assembly in the exact form and count', () => {
    assert.equal(count(files.html, h.DEV_POLICY), 1);
    assert.equal(count(files.html, h.STYLE_LINK), 1);
    assert.equal(count(files.html, '../assets/app.png'), 1);
    assert.equal(count(files.html, '../assets/product-logo.png'), 2);
    assert.equal(count(files.html, h.SCRIPT_TAG), 1);
    // The script element is the last element of the body.
    assert.match(files.html, /<script src="renderer\.js"><\/script>\s*<\/body>/);
  });

  it('never end their inline element early', () => {
    assert.doesNotMatch(files.css, /<\/style/i);
    assert.doesNotMatch(files.js, /<\/script/i);
  });

  it('assemble into one self-contained page', () => {
    const html = h.assemblePage(files);
    assert.ok(!html.includes('../assets/'));
    assert.ok(!html.includes(h.STYLE_LINK));
    assert.ok(!html.includes(h.SCRIPT_TAG));
    assert.ok(!html.includes(h.DEV_POLICY));
    assert.equal(count(html, h.LOADED_POLICY), 1);
    assert.equal(count(html, 'data:image/png;base64,' + files.logo.toString('base64')), 2);
    assert.equal(count(html, 'data:image/png;base64,' + files.app.toString('base64')), 1);
  });

  it('hold the product logo with alpha and the emblem without, both 512×512', () => {
    const logo = pngInfo(files.logo);
    const app = pngInfo(files.app);
    assert.deepEqual(logo, { width: 512, height: 512, bitDepth: 8, colourType: 6 });
    assert.deepEqual(app, { width: 512, height: 512, bitDepth: 8, colourType: 2 });
  });

  it('ship the images exactly as the drawing script makes them', { timeout: 120000 }, () => {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvam-images-'));
    try {
      execFileSync('python3', [path.join(h.PAGE_DIR, 'assets', 'make-images.py'), out]);
      assert.ok(fs.readFileSync(path.join(out, 'app.png')).equals(files.app), 'app.png is stale');
      assert.ok(fs.readFileSync(path.join(out, 'product-logo.png')).equals(files.logo), 'product-logo.png is stale');
    } finally {
      fs.rmSync(out, { recursive: true, force: true });
    }
  });
});

describe('documents', () => {
  const docs = path.join(h.PAGE_DIR, 'docs');
  const names = ['TERMS_OF_USE.md', 'PRIVACY.md', 'THIRD_PARTY_NOTICES.md', 'PUBLIC_RELEASE_GUIDE.md', 'WINDOWS_ACCEPTANCE_TEST.md'];

  it('exist as UTF-8 Markdown with a level-1 title', () => {
    for (const name of names) {
      const text = fs.readFileSync(path.join(docs, name), 'utf8');
      assert.match(text, /^# \S/, name);
      assert.ok(!text.includes('\uFFFD'), name);
    }
  });

  it('state the facts of the Linux edition', () => {
    const privacy = fs.readFileSync(path.join(docs, 'PRIVACY.md'), 'utf8');
    assert.match(privacy, /XDG_CONFIG_HOME/);
    assert.match(privacy, /~\/\.config\/FenlorKelvam/);
    const notices = fs.readFileSync(path.join(docs, 'THIRD_PARTY_NOTICES.md'), 'utf8');
    for (const component of ['GTK', 'WebKitGTK', 'libcurl', 'nlohmann/json', '{fmt}', 'tl::expected', 'cloudflared']) {
      assert.ok(notices.includes(component), component);
    }
    const guide = fs.readFileSync(path.join(docs, 'PUBLIC_RELEASE_GUIDE.md'), 'utf8');
    assert.match(guide, /FENLOR_CLOUDFLARED_PATH/);
    assert.match(guide, /vendor\/cloudflared/);
    for (const name of names) {
      const text = fs.readFileSync(path.join(docs, name), 'utf8');
      assert.ok(!/WebView2|SmartScreen|cloudflared\.exe|APPDATA/.test(text), name + ' names a Windows-only fact');
    }
  });
});
