import { describe, expect, it } from 'vitest';
import { excludedSummary, patternsOf } from '../src/scan_options.js';

describe('scan options', () => {
  it('takes one pattern a line, blank lines and trailing spaces left out', () => {
    expect(patternsOf('node_modules/\r\n\n  *.tmp  \n/proc\n   \n')).toEqual(['node_modules/', '  *.tmp', '/proc']);
    expect(patternsOf('')).toEqual([]);
  });

  it('says what a scan left out, and nothing for a scan without options', () => {
    expect(excludedSummary({ excludedItems: 14, excludePatterns: 2 })).toBe('2 patterns excluded · 14 items left out');
    expect(excludedSummary({ excludedItems: 1, excludePatterns: 1 })).toBe('1 pattern excluded · 1 item left out');
    expect(excludedSummary({ size: 3 })).toBe('');
    expect(excludedSummary(undefined)).toBe('');
  });
});
