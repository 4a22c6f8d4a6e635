// Runs in the head, before the first paint: the theme the back end last gave (kept by
// useResolvedTheme) goes on the root now, so a light client on a dark desktop never paints dark
// while its first snapshot is on the way. Resolves "system" as resolveTheme does.
(function () {
  try {
    var mode = window.localStorage.getItem('kestovane.theme_mode');
    if (mode !== 'dark' && mode !== 'light' && mode !== 'system') return;
    var theme = mode;
    if (mode === 'system') {
      var mq = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
      theme = mq && !mq.matches ? 'light' : 'dark';
    }
    document.documentElement.setAttribute('data-theme', theme);
    document.documentElement.style.colorScheme = theme;
  } catch (e) {
    // no storage: the snapshot sets the theme
  }
})();
