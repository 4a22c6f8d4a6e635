import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { SegmentGrid, SettingToggle, WaveMeter, waveBars } from '../../src/theme/widgets';

const pct = (h: string) => Number(h.replace('%', ''));

describe('waveBars', () => {
  it.each([
    // values, active, compact, bar index, height, opacity
    { values: [0.5, 0.5, 0.5], active: true, compact: false, i: 0, height: '31.0%', opacity: 0.45 + 0.55 * 0.42 },
    { values: [0.5, 0.5, 0.5], active: true, compact: false, i: 1, height: '60.0%', opacity: 1 },
    { values: [0.0, 0.0, 0.0], active: true, compact: false, i: 1, height: '12.0%', opacity: 1 },
    { values: [2.0, 2.0, 2.0], active: true, compact: false, i: 1, height: '100.0%', opacity: 1 },
    { values: [0.3], active: true, compact: false, i: 0, height: '40.0%', opacity: 1 },
    { values: [0.3, 0.3, 0.3], active: false, compact: false, i: 0, height: '10.0%', opacity: 0.22 + 0.16 * 0.42 },
    { values: [0.3, 0.3, 0.3], active: false, compact: false, i: 2, height: (10 + 5 * Math.sin(1.1)).toFixed(1) + '%', opacity: 0.22 + 0.16 * 0.42 },
    { values: [0.3, 0.3, 0.3], active: false, compact: true, i: 1, height: (14 + 4 * Math.sin(0.65)).toFixed(1) + '%', opacity: 0.38 },
  ])('bar $i of $values (active $active, compact $compact) is $height', ({ values, active, compact, i, height, opacity }) => {
    const bar = waveBars(values, active, compact)[i];
    expect(bar.height).toBe(height);
    expect(bar.opacity).toBeCloseTo(opacity, 10);
  });

  it('draws 32 idle bars for an empty list', () => {
    const bars = waveBars([], false, false);
    expect(bars).toHaveLength(32);
    bars.forEach((b, i) => expect(b.height).toBe((10 + 5 * Math.sin(0.55 * i)).toFixed(1) + '%'));
  });

  it('never draws an active bar below 12 % or above 100 %', () => {
    const values = Array.from({ length: 48 }, (_, i) => (i % 7) * 0.4 - 0.5);
    for (const b of waveBars(values, true, true)) {
      expect(pct(b.height)).toBeGreaterThanOrEqual(12);
      expect(pct(b.height)).toBeLessThanOrEqual(100);
      expect(b.height).toMatch(/^\d+\.\d%$/);
    }
  });

  it('renders one bar per value with the meter classes', () => {
    const { container } = render(<WaveMeter values={[0.1, 0.9, 0.4]} active compact />);
    const meter = container.querySelector('.wave-meter')!;
    expect(meter.className).toBe('wave-meter compact active');
    expect(meter.querySelectorAll('.wave-bar-unit')).toHaveLength(3);
    const { container: idle } = render(<WaveMeter values={[]} active={false} />);
    expect(idle.querySelector('.wave-meter')!.className).toBe('wave-meter idle');
    expect(idle.querySelectorAll('.wave-bar-unit')).toHaveLength(32);
  });
});

describe('SettingToggle and SegmentGrid', () => {
  it('a switch labelled by its label reports the opposite of checked', () => {
    const onChange = vi.fn();
    render(<SettingToggle label="悬浮提示条" description="说明" checked onChange={onChange} />);
    const sw = screen.getByRole('switch', { name: '悬浮提示条' });
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.className).toBe('switch-track on');
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(false);
  });

  it('a radio group of cards in the given columns', () => {
    const onChange = vi.fn();
    const { container } = render(
      <SegmentGrid
        value="dark"
        columns={2}
        onChange={onChange}
        options={[
          { value: 'dark', label: '深色模式', hint: '低眩光深色界面' },
          { value: 'light', label: '浅色模式' },
        ]}
      />,
    );
    expect((container.querySelector('.segment-grid') as HTMLElement).style.gridTemplateColumns).toBe('repeat(2, minmax(0, 1fr))');
    const radios = screen.getAllByRole('radio');
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    expect(radios[0].className).toBe('segment-card active');
    fireEvent.click(radios[1]);
    expect(onChange).toHaveBeenCalledWith('light');
  });
});
