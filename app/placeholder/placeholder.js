// The HUD window loads index.html#/hud; the placeholder shows a small pill there.
const route = () => document.body.classList.toggle('hud-route', location.hash.startsWith('#/hud'));
window.addEventListener('hashchange', route);
route();
const bridge = window.__kestovane;
if (bridge) {
  bridge.listen('kestovane:hud', (hud) => {
    document.getElementById('hud-view').textContent = (hud && hud.text) || 'Kestovane';
  });
}
// Tells start-up measurements that the page has rendered.
requestAnimationFrame(() => { document.title = 'Kestovane'; document.documentElement.dataset.rendered = '1'; });
