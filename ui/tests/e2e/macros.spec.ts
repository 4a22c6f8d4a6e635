import type { Page } from '@playwright/test';
import { test, expect } from './fixtures';
import { bridgeCalls, installBackend } from './backend-double';

// Five macros: three with a cmd combination, one template, one disabled custom one.
const macrosSource = `(s) => {
  s.config.voice_macros = [
    { id: 'builtin-send', name: '发送', enabled: true, triggers: ['发送', '发出去'], steps: [{ type: 'key_combo', modifiers: ['cmd'], key: 'enter' }] },
    { id: 'builtin-copy', name: '复制', enabled: true, triggers: ['复制'], steps: [{ type: 'key_combo', modifiers: ['ctrl'], key: 'c' }] },
    { id: 'custom-1', name: '全选删除', enabled: false, triggers: ['全选删除'],
      steps: [{ type: 'key_combo', modifiers: ['cmd'], key: 'a' }, { type: 'delay', ms: 120 }, { type: 'key_combo', modifiers: [], key: 'backspace' }] },
    { id: 'builtin-open-any-app', name: '打开任意应用', enabled: true, triggers: ['打开{app}'], steps: [{ type: 'open_app', app: '{app}' }] },
    { id: 'custom-2', name: '新标签页', enabled: true, triggers: ['新标签'], steps: [{ type: 'key_combo', modifiers: ['cmd', 'shift'], key: 't' }] },
  ];
}`;

async function openMacros(page: Page) {
  await page.goto('/');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /语音指令|SW2 语音宏/ }).click();
  await expect(page.getByRole('switch', { name: /启用语音指令|启用 SW2 语音宏/ })).toBeVisible();
}

const cards = (page: Page) => page.getByRole('list', { name: '语音指令列表' }).getByRole('listitem').filter({ has: page.locator('.macro-card-head') });

async function savedMacros(page: Page): Promise<{ id: string; name: string; triggers: string[]; enabled: boolean; steps: unknown[] }[]> {
  const last = (await bridgeCalls(page, 'patch_config')).at(-1)!;
  return (last.args as { patch: { voice_macros: never[] } }).patch.voice_macros;
}

test('"⌘" finds every macro with a cmd combination, since the search covers the step chips', async ({ page }) => {
  await installBackend(page, macrosSource);
  await openMacros(page);
  const search = page.getByRole('searchbox', { name: '搜索指令' });
  await expect(search).toHaveAttribute('placeholder', '搜索 5 条指令的名称、口令或快捷键…');
  await search.fill('⌘');
  await expect(cards(page).locator('h2')).toHaveText(['发送', '全选删除', '新标签页']);
  await expect(cards(page).first().getByTestId('step-flow')).toHaveText('⌘ + ↵');
  await page.getByRole('button', { name: '清空搜索' }).click();
  await expect(cards(page)).toHaveCount(5);
  const filters = page.getByRole('group', { name: '筛选指令' });
  await expect(filters.getByRole('button')).toHaveText(['全部 (5)', '自定义 (2)', '内置 (3)', '已停用']);
  await filters.getByRole('button', { name: '已停用' }).click();
  await expect(cards(page).locator('h2')).toHaveText(['全选删除']);
  await expect(cards(page).first().getByTestId('step-flow')).toHaveText('⌘ + A→等待 120ms→⌫');
  await search.fill('没有这个');
  await expect(page.getByText('没有找到匹配的指令')).toBeVisible();
});

test('delete is armed for 3 s: a late second click only re-arms, a quick one removes', async ({ page }) => {
  await installBackend(page, macrosSource);
  await page.clock.install({ time: new Date('2026-12-16T10:00:00') });
  await openMacros(page);
  // from here on time moves only when the test moves it
  await page.clock.pauseAt(new Date('2026-12-16T10:05:00'));
  const card = cards(page).filter({ hasText: '复制' });
  const del = card.getByRole('button', { name: '删除' });
  await del.click();
  const confirm = card.getByRole('button', { name: '确认删除' });
  await expect(confirm).toHaveAttribute('title', '再次点击确认删除');
  await page.clock.runFor(2900);
  await expect(confirm).toBeVisible();
  await page.clock.runFor(200);
  await expect(card.getByRole('button', { name: '删除', exact: true })).toHaveAttribute('title', '删除');
  await card.getByRole('button', { name: '删除', exact: true }).click();
  await expect(confirm).toBeVisible();
  expect(await bridgeCalls(page, 'patch_config')).toEqual([]);
  // another macro's delete takes the arming over
  await cards(page).filter({ hasText: '发送' }).getByRole('button', { name: '删除' }).click();
  await expect(confirm).toHaveCount(0);
  await expect(cards(page).filter({ hasText: '发送' }).getByRole('button', { name: '确认删除' })).toBeVisible();
  await card.getByRole('button', { name: '删除' }).click();
  await page.clock.runFor(1500);
  await card.getByRole('button', { name: '确认删除' }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已删除指令');
  expect((await savedMacros(page)).map((m) => m.id)).toEqual(['builtin-send', 'custom-1', 'builtin-open-any-app', 'custom-2']);
  await expect(cards(page)).toHaveCount(4);
});

test('a new macro with three triggers goes first; an empty name takes the first trigger', async ({ page }) => {
  await installBackend(page, macrosSource);
  await openMacros(page);
  await page.getByRole('button', { name: '新建指令' }).click();
  await page.getByRole('group', { name: '选择指令类型' }).getByRole('button', { name: '快捷短语' }).click();
  const editor = page.getByRole('region', { name: '新建语音指令' });
  await expect(editor.getByLabel('名称')).toHaveValue('常用短语');
  await expect(editor.getByLabel(/语音触发词/)).toHaveValue('输入邮箱');
  await editor.getByLabel('名称').fill('');
  await editor.getByLabel(/语音触发词/).fill('报邮箱、 邮箱地址 ；我的邮箱');
  await editor.getByRole('button', { name: '+ 等待' }).click();
  await editor.getByLabel('步骤 2 等待毫秒').fill('-5');
  await editor.getByRole('button', { name: '保存' }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已添加「报邮箱」');
  const saved = await savedMacros(page);
  expect(saved).toHaveLength(6);
  expect(saved[0]).toMatchObject({ name: '报邮箱', enabled: true, triggers: ['报邮箱', '邮箱地址', '我的邮箱'] });
  expect(saved[0].id).toMatch(/^custom-\d+$/);
  expect(saved[0].steps).toEqual([{ type: 'type_text', text: 'name@example.com' }, { type: 'delay', ms: 0 }]);
  await expect(page.getByRole('region', { name: '新建语音指令' })).toHaveCount(0);
  await expect(cards(page).first().locator('h2')).toHaveText('报邮箱');
});

test('saving without a trigger keeps the editor with a warm toast; an edit replaces the macro in place', async ({ page }) => {
  await installBackend(page, macrosSource);
  await openMacros(page);
  const card = cards(page).filter({ hasText: '新标签页' });
  await card.getByRole('button', { name: '编辑' }).click();
  await expect(card.getByLabel(/语音触发词/)).toHaveValue('新标签');
  await card.getByLabel(/语音触发词/).fill(' ，、 ');
  await card.getByRole('button', { name: '保存' }).click();
  await expect(page.locator('.toast-strip.warm')).toHaveText('请至少填写一个语音触发词');
  expect(await bridgeCalls(page, 'patch_config')).toEqual([]);
  await card.getByLabel(/语音触发词/).fill('新标签，开个标签页');
  await card.getByRole('group', { name: '步骤 1' }).getByRole('button', { name: '⇧ Shift' }).click();
  await card.getByLabel('步骤 1 按键').selectOption('n');
  await card.getByRole('button', { name: '保存' }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已保存「新标签页」');
  const saved = await savedMacros(page);
  expect(saved.map((m) => m.id)).toEqual(['builtin-send', 'builtin-copy', 'custom-1', 'builtin-open-any-app', 'custom-2']);
  expect(saved[4]).toMatchObject({ triggers: ['新标签', '开个标签页'], steps: [{ type: 'key_combo', modifiers: ['cmd'], key: 'n' }] });
  await expect(card.getByRole('button', { name: '编辑' })).toBeVisible();
});

test('the key recorder: Shift alone keeps waiting, Ctrl+Shift+K is stored, a click cancels', async ({ page }) => {
  await installBackend(page, macrosSource);
  await openMacros(page);
  const card = cards(page).filter({ hasText: '复制' });
  await card.getByRole('button', { name: '编辑' }).click();
  const row = card.getByRole('group', { name: '步骤 1' });
  const recorder = row.getByRole('button', { name: /按键盘录入|请按下组合键…/ });
  await recorder.click();
  await expect(recorder).toHaveText('请按下组合键…');
  await page.keyboard.down('Shift');
  await page.keyboard.up('Shift');
  await expect(recorder).toHaveText('请按下组合键…');
  await page.keyboard.press('Control+Shift+KeyK');
  await expect(recorder).toHaveText('按键盘录入');
  await expect(row.getByRole('button', { name: '⌃ Ctrl' })).toHaveAttribute('aria-pressed', 'true');
  await expect(row.getByRole('button', { name: '⇧ Shift' })).toHaveAttribute('aria-pressed', 'true');
  await expect(row.getByRole('button', { name: '⌘ Cmd' })).toHaveAttribute('aria-pressed', 'false');
  await expect(row.getByLabel('步骤 1 按键')).toHaveValue('k');
  // the debug shortcut does not fire while recording: Ctrl+Shift+D is recorded instead
  await recorder.click();
  await page.keyboard.press('Control+Shift+KeyD');
  await expect(row.getByLabel('步骤 1 按键')).toHaveValue('d');
  await expect(page.getByText('DEBUG')).toHaveCount(0);
  // a click elsewhere cancels and keeps what was there
  await recorder.click();
  await expect(recorder).toHaveText('请按下组合键…');
  await card.getByLabel('名称').click();
  await expect(recorder).toHaveText('按键盘录入');
  await page.keyboard.type('x');
  await expect(card.getByLabel('名称')).toHaveValue('复制x');
  // Escape alone cancels too
  await recorder.click();
  await page.keyboard.press('Escape');
  await expect(recorder).toHaveText('按键盘录入');
  await expect(row.getByLabel('步骤 1 按键')).toHaveValue('d');
  // from the keyboard alone: Enter on the recorder starts it, Space is recorded and does not restart it
  await recorder.focus();
  await page.keyboard.press('Enter');
  await expect(recorder).toHaveText('请按下组合键…');
  await page.keyboard.press('Alt+Space');
  await expect(row.getByLabel('步骤 1 按键')).toHaveValue('space');
  await expect(recorder).toHaveText('按键盘录入');
  await card.getByRole('button', { name: '保存' }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已保存「复制x」');
  expect((await savedMacros(page))[1].steps).toEqual([{ type: 'key_combo', modifiers: ['alt'], key: 'space' }]);
});

test('a template cannot be tried; a disabled macro can, and the reply shows as a toast', async ({ page }) => {
  await installBackend(page, macrosSource, `{ execute_voice_macro: ({ macroId }) => macroId === 'custom-1' ? '已执行语音宏「全选删除」' : Promise.reject(new Error(JSON.stringify('缺少辅助功能权限'))) }`);
  await openMacros(page);
  const template = cards(page).filter({ hasText: '打开任意应用' });
  await expect(template.getByText('动态口令')).toBeVisible();
  await expect(template.getByRole('button', { name: '试运行' })).toBeDisabled();
  await expect(template.getByRole('button', { name: '试运行' })).toHaveAttribute('title', '动态模板请按住操作键说出具体应用名（如「打开微信」）');
  const disabled = cards(page).filter({ hasText: '全选删除' });
  await expect(disabled.getByRole('switch')).toHaveAttribute('aria-checked', 'false');
  await disabled.getByRole('button', { name: '试运行' }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已执行语音宏「全选删除」');
  expect((await bridgeCalls(page, 'execute_voice_macro')).map((c) => c.args)).toEqual([{ macroId: 'custom-1' }]);
  await cards(page).filter({ hasText: '发送' }).getByRole('button', { name: '试运行' }).click();
  await expect(page.locator('.toast-strip.warm')).toHaveText('执行失败：缺少辅助功能权限');
  // the card's switch saves the list with only that macro changed
  await disabled.getByRole('switch').click();
  const saved = await savedMacros(page);
  expect(saved.map((m) => m.enabled)).toEqual([true, true, true, true, true]);
});

test('"恢复默认" replaces every macro, custom ones included, without asking', async ({ page }) => {
  await installBackend(
    page,
    macrosSource,
    `{ reset_default_macros: () => { state.config.voice_macros = [{ id: 'builtin-copy', name: '复制', enabled: true, triggers: ['复制'], steps: [] }];
        state.config.macro_preset_version = 3; state.config.voice_macros_enabled = true; return JSON.parse(JSON.stringify(state)); } }`,
  );
  await openMacros(page);
  await page.getByRole('button', { name: '恢复默认' }).click();
  await expect(page.locator('.toast-strip.ok')).toHaveText('已恢复默认语音指令');
  await expect(cards(page).locator('h2')).toHaveText(['复制']);
  await expect(cards(page).first()).toContainText('尚未设置动作');
  await page.getByRole('group', { name: '筛选指令' }).getByRole('button', { name: '自定义 (0)' }).click();
  await expect(page.getByText('还没有自定义指令')).toBeVisible();
  await page.locator('.macros-empty').getByRole('button', { name: '新建指令' }).click();
  await expect(page.getByRole('region', { name: '新建语音指令' }).getByLabel('名称')).toHaveValue('自定义快捷键');
});

test('the debug tester matches typed text in preview and performs on request', async ({ page }) => {
  await page.goto('/');
  await expect(page.getByRole('navigation', { name: '主导航' })).toBeVisible();
  await page.keyboard.press('Control+Shift+KeyD');
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /SW2 语音宏/ }).click();
  await expect(page.getByRole('heading', { name: 'SW2 语音宏与自定义' })).toBeVisible();
  const tester = page.getByRole('region', { name: '语音指令匹配测试器（调试工具）' });
  const field = tester.getByLabel('模拟语音文本');
  await expect(field).toHaveValue('Command+回车');
  await field.fill('  打开微信 ');
  await field.press('Enter');
  const result = tester.getByTestId('tester-result');
  await expect(result).toContainText('预览模式：模拟匹配「打开微信」');
  await expect(result).toContainText('matched=true · executed=false · id=builtin-open-wechat · trigger=打开微信 · steps=0');
  await tester.getByRole('button', { name: '匹配并执行' }).click();
  await expect(result).toContainText('executed=true');
  await expect(page.locator('.toast-strip.ok')).toHaveText('预览模式：模拟匹配「打开微信」');
  await field.fill('   ');
  await expect(tester.getByRole('button', { name: '测试匹配' })).toBeDisabled();
  await expect(tester.getByRole('button', { name: '匹配并执行' })).toBeDisabled();
  // the debug cards carry the id and the step count
  await expect(cards(page).filter({ hasText: '复制' }).getByText('builtin-copy · 1 step')).toBeVisible();
});

test('the first visit opens the voice macros with their content: the overview stays until the code is there', async ({ page }) => {
  await installBackend(page, macrosSource);
  // Every text the page ever showed, from its first script on.
  await page.addInitScript(() => {
    const seen = new Set<string>();
    (window as unknown as { __seenTexts: Set<string> }).__seenTexts = seen;
    new MutationObserver(() => {
      const t = document.body?.innerText ?? '';
      if (t.includes('正在加载语音指令')) seen.add('placeholder');
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  // The panel's code is held back until the test lets it through.
  let release!: () => void;
  const held = new Promise<void>((resolve) => {
    void page.route(/\/assets\/VoiceMacrosPanel-[^/]*\.js$/, async (route) => {
      resolve();
      await new Promise<void>((r) => (release = r));
      await route.continue();
    });
  });
  await page.goto('/');
  await expect(page.getByTestId('hero-status')).toBeVisible();
  await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: /语音指令/ }).click();
  await held;
  // while the code is on its way the overview is still shown, never a loading line
  await expect(page.getByTestId('hero-status')).toBeVisible();
  await expect(page.getByText('正在加载语音指令…')).toHaveCount(0);
  release();
  await expect(page.getByRole('searchbox', { name: '搜索指令' })).toBeVisible();
  await expect(cards(page)).toHaveCount(5);
  expect(await page.evaluate(() => [...(window as unknown as { __seenTexts: Set<string> }).__seenTexts])).toEqual([]);
});

// As many macros as the built-in table holds and more: the view draws the first cards with its
// first frame and the rest in the frames after.
const longListSource = `(s) => {
  s.config.voice_macros = Array.from({ length: 45 }, (_, i) => ({
    id: 'builtin-' + i, name: '指令 ' + i, enabled: true, triggers: ['口令 ' + i],
    steps: [{ type: 'key_combo', modifiers: ['ctrl'], key: String.fromCharCode(97 + (i % 26)) }],
  }));
}`;

test('a long list is drawn whole, and each card acts on the list as it is now', async ({ page }) => {
  await installBackend(page, longListSource);
  await openMacros(page);
  await expect(cards(page)).toHaveCount(45);
  await expect(cards(page).last().locator('h2')).toHaveText('指令 44');
  // A card far down the list, then one drawn with the first frame: the second change is made to
  // the list that holds the first, not to the list as it was when that card was drawn.
  await cards(page).filter({ hasText: '指令 40' }).getByRole('switch').click();
  await expect(cards(page).filter({ hasText: '指令 40' }).getByRole('switch')).toHaveAttribute('aria-checked', 'false');
  await cards(page).filter({ hasText: '指令 2' }).first().getByRole('switch').click();
  await expect(cards(page).filter({ hasText: '指令 2' }).first().getByRole('switch')).toHaveAttribute('aria-checked', 'false');
  const saved = await savedMacros(page);
  expect(saved.filter((m) => !m.enabled).map((m) => m.id)).toEqual(['builtin-2', 'builtin-40']);
  // typing in an open editor keeps the other cards as they are
  const card = cards(page).filter({ hasText: '指令 43' });
  await card.getByRole('button', { name: '编辑' }).click();
  await card.getByLabel('名称').press('End');
  await card.getByLabel('名称').pressSequentially('ab');
  await expect(card.getByLabel('名称')).toHaveValue('指令 43ab');
  await expect(cards(page)).toHaveCount(45);
  await card.getByRole('button', { name: '保存' }).click();
  expect((await savedMacros(page)).find((m) => m.id === 'builtin-43')?.name).toBe('指令 43ab');
});
