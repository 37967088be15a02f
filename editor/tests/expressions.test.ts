import { describe, expect, it } from 'vitest';
import { emptyReferences, fieldPaths } from '../src/ExprInput';

describe('expressions', () => {
  it('names the field paths of an output as references do', () => {
    expect(fieldPaths([{ Body: { id: 7 }, Header: { 'Content-Type': ['application/json'] } }]))
      .toEqual(['output.0', 'output.0.Body', 'output.0.Body.id', 'output.0.Header', 'output.0.Header.Content-Type', 'output.0.Header.Content-Type.0']);
    expect(fieldPaths(null)).toEqual([]);
  });
  it('finds the references a run filled in with nothing', () => {
    expect(emptyReferences('{"id": {{start.output.id}} }', '{"id":  }')).toEqual(['{{start.output.id}}']);
    expect(emptyReferences('id {{a.output.id}}!', 'id 7!')).toEqual([]);
    expect(emptyReferences([{ value1: '{{a.output.x}}' }], [{ value1: '' }])).toEqual(['{{a.output.x}}']);
    // Side by side, which one was empty cannot be told.
    expect(emptyReferences('{{a.output}}{{b.output}}', 'x')).toEqual([]);
  });
});
