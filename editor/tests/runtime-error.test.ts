import { describe, expect, it } from 'vitest';
import { errorText } from '../src/RunView';

describe('a node error as text', () => {
  it('unquotes a traceback and puts its exception first', () => {
    const raw = JSON.stringify('Traceback (most recent call last):\n  File "main.py", line 1, in <module>\n    1/0\nZeroDivisionError: division by zero\nexit status 1');
    const text = errorText(raw);
    expect(text.split('\n')[0]).toBe('ZeroDivisionError: division by zero');
    expect(text).toContain('  File "main.py", line 1');
    expect(text).not.toContain('\\n');
  });
  it('reads the error of a failed node\'s report', () => {
    const raw = JSON.stringify({ WorkflowId: 26, ErrorAppInstId: 'py', Error: 'Traceback (most recent call last):\n  File "x.py", line 1\nZeroDivisionError: division by zero\nexit status 1', CreateAt: 't' });
    expect(errorText(raw).split('\n')[0]).toBe('ZeroDivisionError: division by zero');
  });
  it('keeps plain text and shows other JSON readably', () => {
    expect(errorText('last_tick is not exist')).toBe('last_tick is not exist');
    expect(errorText('{"stderr":"boom\\nline 2"}')).toBe('boom\nline 2');
    expect(errorText('{"code":3}')).toBe('{\n  "code": 3\n}');
  });
});
