// A small WebDriver client over plain HTTP (Node's fetch): just the calls the scenarios use.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(base, capabilities, { timeoutMs = 60000 } = {}) {
    const value = await request(base, 'POST', '/session', { capabilities }, timeoutMs);
    return new Session(base, value.sessionId, value.capabilities);
  }

  call(method, path, body, timeoutMs) {
    return request(this.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  url(url) { return this.call('POST', '/url', { url }); }
  title() { return this.call('GET', '/title'); }
  handles() { return this.call('GET', '/window/handles'); }
  handle() { return this.call('GET', '/window'); }
  switchTo(handle) { return this.call('POST', '/window', { handle }); }
  rect() { return this.call('GET', '/window/rect'); }
  closeWindow() { return this.call('DELETE', '/window'); }
  // The script's value; the script sees its arguments as `arguments`.
  execute(script, args = []) { return this.call('POST', '/execute/sync', { script, args }); }
  executeAsync(script, args = []) { return this.call('POST', '/execute/async', { script, args }); }
  async find(css) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }
  async findAll(css) {
    const value = await this.call('POST', '/elements', { using: 'css selector', value: css });
    return value.map((v) => v[ELEMENT]);
  }
  text(element) { return this.call('GET', `/element/${element}/text`); }
  click(element) { return this.call('POST', `/element/${element}/click`, {}); }
  // Presses the keys together and lets them go in reverse order, as a person does a shortcut;
  // modifiers by their WebDriver code points (Control \uE009, Shift \uE008).
  chord(...keys) {
    const actions = [...keys.map((value) => ({ type: 'keyDown', value })),
      ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))];
    return this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  setTimeouts(t) { return this.call('POST', '/timeouts', t); }
  async end() {
    try {
      await this.call('DELETE', '', undefined, 10000);
    } catch {
      // The application may already be gone (a quit scenario).
    }
  }

  // Switches to the browsing context whose page URL ends with `suffix`.
  // Waits up to `timeoutMs` for the page: a hidden window's page may still be loading.
  async switchToPage(suffix, timeoutMs = 15000) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      for (const h of await this.handles()) {
        await this.switchTo(h);
        const url = await this.execute('return location.href');
        if (url.endsWith(suffix)) return h;
      }
      if (Date.now() >= until) throw new Error(`no window shows a page ending in ${suffix}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

async function request(base, method, path, body, timeoutMs = 30000) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const res = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
    });
    const text = await res.text();
    const json = text ? JSON.parse(text) : {};
    if (!res.ok) throw new WebDriverError(method, path, res.status, json.value);
    return json.value;
  } finally {
    clearTimeout(timer);
  }
}
