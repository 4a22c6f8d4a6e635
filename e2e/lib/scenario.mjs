// Runs one scenario in a world of its own, printing every child's log when it fails.
import { World } from './world.mjs';

export async function inWorld(name, options, body) {
  const world = await World.create(name, options);
  try {
    await body(world);
    if (world.settingsRefused()) throw new Error('the client refused the stored settings');
  } catch (e) {
    console.error(`---- logs of ${name} (${world.dir})\n${world.dumpLogs()}`);
    throw e;
  } finally {
    await world.dispose();
  }
}
