import { test, expect } from './fixtures';
import { emit, installBackend } from './backend-double';

const unpaired =
  'device not found: 发现未配对的 Kestovane Mouse（C0:FF:EE:00:51:4D），未自动连接（请先在系统的蓝牙设置中配对 Kestovane Mouse）';

// The overview tells the user to pair the mouse while the link keeps finding it unpaired, and
// drops the hint once the mouse is connected.
test('a mouse that must be paired first is shown on the overview with what to do', async ({ page }) => {
  await installBackend(
    page,
    `(s) => { s.connection_status = 'disconnected'; s.active_transport = 'none'; s.device = null;
      s.last_error = ${JSON.stringify(unpaired)}; s.needs_pairing = true; }`,
  );
  await page.goto('/');
  const hint = page.getByRole('region', { name: '配对提醒' });
  await expect(hint).toBeVisible();
  await expect(hint).toContainText('Kestovane Mouse 尚未与本机配对，不会自动连接。');
  await expect(hint).toContainText('请打开系统设置中的“蓝牙”，找到 Kestovane Mouse 并完成配对');
  await expect(page.getByTestId('hero-status')).toHaveText('未连接');

  const state = await page.evaluate(() => (window as unknown as { __state: Record<string, unknown> }).__state);
  const snapshot = (change: Record<string, unknown>) => ({ ...state, ...change });

  // The link's next attempt is under way: the mouse is still unpaired.
  await emit(page, 'kestovane:snapshot', snapshot({ connection_status: 'connecting' }));
  await expect(page.getByTestId('hero-status')).toHaveText('正在连接…');
  await expect(hint).toBeVisible();

  // Paired in the system's settings: the link connects and the hint goes.
  await emit(
    page,
    'kestovane:snapshot',
    snapshot({
      connection_status: 'connected', active_transport: 'ble', last_error: null, needs_pairing: false,
      device: { name: 'Kestovane Mouse', address: 'C0:FF:EE:00:51:4D', transport: 'ble', supports_touchpad_gain: true },
    }),
  );
  await expect(page.getByTestId('hero-status')).toContainText('已连接');
  await expect(hint).toHaveCount(0);
});

test('another link failure shows no pairing hint', async ({ page }) => {
  await installBackend(
    page,
    `(s) => { s.connection_status = 'disconnected'; s.active_transport = 'none'; s.device = null;
      s.last_error = 'bluetooth error: BLE 连接已断开'; s.needs_pairing = false; }`,
  );
  await page.goto('/');
  await expect(page.getByTestId('hero-status')).toHaveText('未连接');
  await expect(page.getByRole('region', { name: '配对提醒' })).toHaveCount(0);
});
