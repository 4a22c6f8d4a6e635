import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { parseSvgArt } from '../../src/brand';

const here = import.meta.dirname;

describe('brand artwork', () => {
  it.each([
    ['brand-mark.svg', '0 0 48 48', 2],
    ['brand-wordmark.svg', '-2 -2 188 24', 9],
  ])('%s gives its view box and every stroke', (file, viewBox, paths) => {
    const art = parseSvgArt(readFileSync(join(here, '../../images', file), 'utf8'));
    expect(art.viewBox).toBe(viewBox);
    expect(art.paths).toHaveLength(paths);
    expect(art.paths.every((p) => /^M[-\d.]/.test(p.d))).toBe(true);
  });
});

describe('page sources', () => {
  // Back-end text (transcripts, log lines, macro names, errors, notes) must reach the page as text.
  it('never write markup into the document', () => {
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.(ts|tsx)$/.test(name)) files.push(p);
      }
    };
    walk(join(here, '../../src'));
    const offenders = files.filter((f) =>
      /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write\(|\beval\(|new Function\(/.test(
        readFileSync(f, 'utf8'),
      ),
    );
    expect(offenders).toEqual([]);
  });
});

describe('page images', () => {
  const size = (file: string) => {
    const b = readFileSync(join(here, '../../src/assets', file));
    expect(b.subarray(1, 4).toString('latin1')).toBe('PNG');
    return [b.readUInt32BE(16), b.readUInt32BE(20)];
  };
  it.each([
    ['app-icon-dark.png', 256, 256],
    ['app-icon-light.png', 256, 256],
    ['app-icon-dark-24.png', 24, 24],
    ['app-icon-dark-48.png', 48, 48],
    ['app-icon-light-24.png', 24, 24],
    ['app-icon-light-48.png', 48, 48],
    ...['black', 'gray', 'white'].flatMap((f): [string, number, number][] => [
      [`mouse-${f}-460.png`, 460, 279],
      [`mouse-${f}-920.png`, 920, 557],
    ]),
  ])('%s is %i × %i', (file, w, h) => expect(size(file)).toEqual([w, h]));
});
