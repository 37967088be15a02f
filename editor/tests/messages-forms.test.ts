import { describe, expect, it } from 'vitest';
import { readMessage } from '../src/messageText';
import { initialValues, keyFor, kindOf, makeField, missing, parseDoc } from '../src/formFields';
import { curlApi, curlWebhook } from '../src/endpointText';

describe('a notice', () => {
  it('is read as text lines and links; links to runs and approvals become routes', () => {
    const content = 'Run <b>7</b> failed<br>see <a href="http://h:8080/#/execution/3/abc123/standard">the run</a>'
      + '<br/>decide at http://h/#/approvals or <a href=\'https://example.org/x?a=1&amp;b=2\'>docs</a><script>alert(1)</script>';
    const { lines, links } = readMessage(content);
    expect(lines).toEqual(['Run 7 failed', 'see the run', 'decide at http://h/#/approvals or docs']);
    expect(links).toEqual([
      { label: 'the run', route: '/execution/3/abc123/standard' },
      { label: 'docs', href: 'https://example.org/x?a=1&b=2' },
      { label: 'http://h/#/approvals', route: '/approvals' },
    ]);
  });
  it('offers no link of another scheme', () => {
    expect(readMessage('<a href="javascript:alert(1)">x</a>').links).toEqual([]);
  });
});

describe('form fields', () => {
  it('keeps each kind through its document', () => {
    const kinds = ['text', 'textarea', 'number', 'select', 'radio', 'checkbox', 'date', 'time', 'switch', 'file'] as const;
    const doc = { fields: kinds.map((k) => makeField(k, k, k, ['A', 'B'], k === 'text', k === 'checkbox' ? [2] : undefined, 'help')) };
    const back = parseDoc(JSON.stringify(doc));
    expect(back.fields.map(kindOf)).toEqual([...kinds]);
    expect(back.fields[3].__slot__.options).toEqual([{ label: 'A', value: 1 }, { label: 'B', value: 2 }]);
    expect(back.fields[0].__slot__.options).toBeNull();
    expect(back.fields[0].placeholder).toBe('help');
    expect(initialValues(back)).toEqual({ checkbox: [2], switch: false });
    expect(missing(back, {})).toEqual(['text']);
    // The earlier designer's number fields.
    expect(kindOf({ __config__: { tag: 'el-input' }, type: 'number', __vModel__: 'n', style: {}, __slot__: { options: null } })).toBe('number');
  });
  it('makes keys from labels, unique in the form', () => {
    expect(keyFor('Pick-up time', [])).toBe('pick_up_time');
    expect(keyFor('Size', ['size'])).toBe('size_2');
    expect(keyFor('日付', [])).toBe('field');
  });
});

describe('example calls', () => {
  it('carry the method, the caller check and the webhook path', () => {
    expect(curlApi('GET', 'http://h/v1/api/u/m/f', { verification: 'None' })).toBe("curl -X GET 'http://h/v1/api/u/m/f'");
    expect(curlApi('post', 'http://h/v1/api/u/m/f', { verification: 'Password', headerUser: "o'k" }))
      .toBe("curl -X POST 'http://h/v1/api/u/m/f' -H 'User: o'\\''k' -H 'Password: <password>' -H 'Content-Type: application/json' -d '{\"key\":\"value\"}'");
    expect(curlWebhook('http://h', '/v1/api/u/m/f')).toContain("'http://h/v1/webhook/async-api/%2Fv1%2Fapi%2Fu%2Fm%2Ff'");
  });
});
