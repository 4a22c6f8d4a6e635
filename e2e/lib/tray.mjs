// The client's tray item as a tray host sees it: found through the StatusNotifierWatcher
// stand-in's log, read and clicked over D-Bus (com.canonical.dbusmenu) with gdbus.
import { eventually, run } from './world.mjs';

export class Tray {
  constructor(world, dest, path) {
    this.world = world;
    this.dest = dest;
    this.path = path;
  }

  static async find(world) {
    const m = await eventually(() => world.watcher.output.match(/registered (\S+) (\S+)/),
      'the tray item to register');
    const tray = new Tray(world, m[1], m[2]);
    const props = await tray.gdbus(tray.path, 'org.freedesktop.DBus.Properties.GetAll',
      'org.kde.StatusNotifierItem');
    tray.menuPath = props.match(/'Menu': <objectpath '([^']*)'>/)[1];
    return tray;
  }

  gdbus(path, method, ...args) {
    return run('gdbus', ['call', '--session', '--dest', this.dest, '--object-path', path,
      '--method', method, '--', ...args], this.world.env);
  }

  // Every labelled item: { id, label, toggle, state, enabled }.
  async items() {
    const text = await this.gdbus(this.menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
    const items = [];
    for (const m of text.matchAll(/\((\d+), \{([^{}]*)\}/g)) {
      const props = m[2];
      const label = props.match(/'label': <'([^']*)'>/);
      if (!label) continue;
      const toggle = props.match(/'toggle-type': <'([^']*)'>/);
      const state = props.match(/'toggle-state': <(\d+)>/);
      const enabled = props.match(/'enabled': <(true|false)>/);
      items.push({ id: Number(m[1]), label: label[1], toggle: toggle?.[1] ?? null,
        state: state ? Number(state[1]) : null, enabled: enabled ? enabled[1] !== 'false' : true });
    }
    return items;
  }

  async item(match) {
    const test = typeof match === 'string' ? (l) => l === match : (l) => match.test(l);
    return eventually(async () => (await this.items()).find((i) => test(i.label)),
      `the tray item ${match}`);
  }

  async click(match) {
    const i = await this.item(match);
    await this.gdbus(this.menuPath, 'com.canonical.dbusmenu.Event', String(i.id), '"clicked"',
      '<int32 0>', '0');
  }
}
