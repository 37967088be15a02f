import { describe, expect, it } from 'vitest';
import { callRecord, liveShape, wrapAsCall } from '../src/apiTestData';
import { defaultParameters } from '../src/catalogue';
import { botCommand, testRunProblem } from '../src/RunView';

describe("an API trigger's test data", () => {
  // The record a published endpoint wrote for a POST call, as the run's trigger data holds it.
  const called = JSON.parse('{"URL":{"Scheme":"","Opaque":"","User":null,"Host":"","Path":"/v1/api/vireon/examples/sync","RawPath":"","OmitHost":false,"ForceQuery":false,"RawQuery":"","Fragment":"","RawFragment":""},"Header":{"Content-Type":["application/json"],"User-Agent":["node"]},"Body":{"id":7},"RemoteAddr":"127.0.0.1:57974","MultipartForm":null}');
  it('has the keys of the request a call gives the node', () => {
    const made = callRecord({ id: 7 }, { path: '/v1/api/vireon/examples/sync' });
    expect(Object.keys(made).sort()).toEqual(Object.keys(called).sort());
    expect(Object.keys(made.URL).sort()).toEqual(Object.keys(called.URL).sort());
    expect(made.URL.Path).toBe(called.URL.Path);
    expect(liveShape(JSON.stringify(called))).toBe(true);
  });
  it('starts a new trigger as a call and fills in or wraps what is typed', () => {
    for (const t of ['sync-api', 'async-api']) {
      const text = defaultParameters(t).debug_data;
      expect(liveShape(text), t).toBe(true);
      expect(JSON.parse(String(text)).Body).toEqual({});
    }
    expect(JSON.parse(wrapAsCall('', { method: 'POST', path: '/v1/api/u/m/f' }))).toMatchObject({ Body: {}, URL: { Path: '/v1/api/u/m/f' } });
    expect(JSON.parse(wrapAsCall('  ', { method: 'GET' })).Body).toBeNull();
    expect(JSON.parse(wrapAsCall('{"id":2}')).Body).toEqual({ id: 2 });
    expect(JSON.parse(wrapAsCall('not json')).Body).toBe('not json');
    expect(liveShape('{"id":2}')).toBe(false);
    expect(liveShape('[{"Body":{}}]')).toBe(false);
  });
});

describe('a Telegram node in a test run', () => {
  const failed = { template: 'send-telegram-message', status: 'error', parameters: { chatid_type: 'Message' }, error: 'invalid JSON: parse error at line 1, column 1' };
  it('says that a test run has no chat message, naming the command', () => {
    const apps = [{ template: 'telegram-bot-trigger', parameters: { command: '/demo' } }, { template: 'send-telegram-message', parameters: {} }];
    expect(testRunProblem(failed, 'test', botCommand(apps))).toBe('A test run has no chat message to answer: send the bot /demo to try it');
    expect(testRunProblem(failed, 'test')).toContain('send the bot its command');
  });
  it('says nothing of a call, another chat or another node', () => {
    expect(testRunProblem(failed, 'trigger')).toBeUndefined();
    expect(testRunProblem({ ...failed, status: 'done' }, 'test')).toBeUndefined();
    expect(testRunProblem({ ...failed, parameters: { chatid_type: 'ChatId' } }, 'test')).toBeUndefined();
    expect(testRunProblem({ ...failed, template: 'http-request' }, 'test')).toBeUndefined();
  });
});
