// What is on the test's display, as a user would see it: mapped windows by title, and where
// they are (xdotool).
import { run } from './world.mjs';

// Ids of the mapped windows whose title is exactly `title`.
export async function visibleWindows(world, title) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  try {
    const out = await run('xdotool', ['search', '--onlyvisible', '--name', pattern], world.env);
    return out.split('\n').filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
}

export async function geometry(world, id) {
  const out = await run('xdotool', ['getwindowgeometry', '--shell', id], world.env);
  const v = Object.fromEntries(out.split('\n').filter(Boolean).map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

export async function movePointer(world, x, y) {
  await run('xdotool', ['mousemove', String(x), String(y)], world.env);
}
