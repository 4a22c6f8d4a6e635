// The debug stage's canvases hold pixels only while the page is shown: hidden, and once the stage
// is gone, every one of them (the visible one and the off-screen layers) is 0 × 0.
import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AmbientMouseStage } from '../../src/debug/AmbientMouseStage';
import { useMouseStageChannels } from '../../src/debug/useMouseStageChannels';

// A 2D context that accepts every call, so that the stage really draws its layers.
function fakeContext(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const gradient = { addColorStop() {} };
  return new Proxy({} as CanvasRenderingContext2D, {
    get: (_, key) => {
      if (key === 'canvas') return canvas;
      if (key === 'createRadialGradient' || key === 'createLinearGradient') return () => gradient;
      return () => {};
    },
    set: () => true,
  });
}

let visibility: DocumentVisibilityState = 'visible';
let frames: [number, FrameRequestCallback][] = [];
let nextFrame = 1;
const made: HTMLCanvasElement[] = [];

function setVisibility(v: DocumentVisibilityState) {
  visibility = v;
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}
// Runs the frames asked for so far (and not those they ask for).
function runFrames() {
  const now = frames;
  frames = [];
  act(() => now.forEach(([, f]) => f(performance.now())));
}

function Stage() {
  // Charging keeps a glow breathing: the stage draws every layer it has.
  const stage = useMouseStageChannels({ debugMode: true, overviewShown: false, status: 'connected', hud: undefined, charging: true });
  return <AmbientMouseStage stage={stage} theme="dark" overview={false} debug />;
}

const withPixels = () => made.filter((c) => c.width * c.height > 0);

beforeEach(() => {
  visibility = 'visible';
  frames = [];
  made.length = 0;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((f) => {
    frames.push([nextFrame, f]);
    return nextFrame++;
  });
  vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => {
    frames = frames.filter(([n]) => n !== id);
  });
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    if (!made.includes(this)) made.push(this);
    return fakeContext(this);
  } as unknown as typeof HTMLCanvasElement.prototype.getContext);
});
afterEach(() => vi.restoreAllMocks());

describe('the debug stage', () => {
  it('frees every canvas while the page is hidden and draws again when it is shown', () => {
    const { container } = render(<Stage />);
    runFrames();
    const shown = container.querySelector('canvas')!;
    expect(shown.width * shown.height).toBeGreaterThan(0);
    // the stage, its background and its glow layer, at least
    expect(withPixels().length).toBeGreaterThanOrEqual(3);

    setVisibility('hidden');
    expect(withPixels()).toEqual([]);
    runFrames();
    expect(frames).toEqual([]);
    expect(withPixels()).toEqual([]);

    setVisibility('visible');
    expect(shown.width * shown.height).toBeGreaterThan(0);
    runFrames();
    expect(withPixels().length).toBeGreaterThanOrEqual(3);
  });

  it('holds no pixels when it starts on a hidden page, nor once it is gone', () => {
    visibility = 'hidden';
    const { container, unmount } = render(<Stage />);
    runFrames();
    expect(container.querySelector('canvas')!.width).toBe(0);
    expect(withPixels()).toEqual([]);

    setVisibility('visible');
    runFrames();
    expect(withPixels().length).toBeGreaterThanOrEqual(3);
    unmount();
    expect(withPixels()).toEqual([]);
  });
});
