'use strict';
// The streaming multipart reader, fed the same body cut at every possible place:
// a delimiter or a part head split across network reads must read the same.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { MultipartReader, MultipartError, boundaryOf, MAX_HEAD_BYTES } = require('../web/multipart.js');

const BOUNDARY = 'HalcyraBoundary-6B1C2D3E-4F50-4A1B-8C2D-3E4F5A6B7C8D';

function read(chunks, boundary = BOUNDARY) {
  const parts = [];
  const reader = new MultipartReader(boundary, {
    onPart: ({ name, fileName, headers }) => parts.push({ name, fileName, headers, data: [] }),
    onData: (data) => parts[parts.length - 1].data.push(Buffer.from(data)),
    onPartEnd: () => { parts[parts.length - 1].ended = true; },
  });
  for (const chunk of chunks) reader.write(chunk);
  reader.end();
  return parts.map((p) => ({ name: p.name, fileName: p.fileName, content: Buffer.concat(p.data).toString('latin1'), ended: p.ended }));
}

const shellBody = Buffer.from(
  `--${BOUNDARY}\r\nContent-Disposition: form-data; name="target_id"\r\n\r\nshop-ios\r\n` +
  `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="Shop_ v2.ipa"\r\n` +
  `Content-Type: application/octet-stream\r\n\r\n\r\n--${BOUNDARY.slice(0, 30)}\r\n\r\n\0\xff` +
  `\r\n--${BOUNDARY}--\r\n`, 'latin1');

const expected = [
  { name: 'target_id', fileName: null, content: 'shop-ios', ended: true },
  { name: 'file', fileName: 'Shop_ v2.ipa', content: `\r\n--${BOUNDARY.slice(0, 30)}\r\n\r\n\0\xff`, ended: true },
];

describe('multipart reader', () => {
  it('reads the shell\'s body whole, cut in two anywhere, and byte by byte', () => {
    assert.deepEqual(read([shellBody]), expected);
    for (let at = 0; at <= shellBody.length; at++) {
      assert.deepEqual(read([shellBody.subarray(0, at), shellBody.subarray(at)]), expected, `cut at ${at}`);
    }
    const bytes = [...shellBody].map((b) => Buffer.from([b]));
    assert.deepEqual(read(bytes), expected);
  });

  it('takes what other clients send around the parts', () => {
    const cases = [
      ['a preamble', `preamble text\r\n--${BOUNDARY}\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--${BOUNDARY}--`],
      ['blanks after a delimiter', `--${BOUNDARY} \t\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--${BOUNDARY}--`],
      ['an epilogue', `--${BOUNDARY}\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--${BOUNDARY}--\r\nepilogue`],
      ['an unquoted name', `--${BOUNDARY}\r\ncontent-disposition: Form-Data; name=a\r\n\r\n1\r\n--${BOUNDARY}--`],
    ];
    for (const [name, body] of cases) {
      assert.deepEqual(read([Buffer.from(body)]), [{ name: 'a', fileName: null, content: '1', ended: true }], name);
    }
  });

  it('refuses malformed bodies', () => {
    const head = `--${BOUNDARY}\r\nContent-Disposition: form-data; name="a"\r\n\r\n`;
    const cases = [
      ['empty', '', /ended before/],
      ['no closing delimiter', `${head}1`, /ended before/],
      ['closing delimiter without its dashes', `${head}1\r\n--${BOUNDARY}`, /ended before/],
      ['junk after a delimiter', `--${BOUNDARY}x\r\n`, /boundary line/],
      ['a head that never ends', `--${BOUNDARY}\r\n${'X-Long: y\r\n'.repeat(MAX_HEAD_BYTES / 5)}`, /too long a head/],
      ['a preamble without a boundary', 'x'.repeat(70 * 1024), /does not start/],
      ['a part without a disposition', `--${BOUNDARY}\r\nContent-Type: text/plain\r\n\r\n1\r\n--${BOUNDARY}--`, /not form data/],
    ];
    for (const [name, body, message] of cases) {
      assert.throws(() => read([Buffer.from(body)]), (error) => error instanceof MultipartError && message.test(error.message), name);
    }
  });
});

describe('boundary of a content type', () => {
  it('reads multipart/form-data boundaries and nothing else', () => {
    const cases = [
      [`multipart/form-data; boundary=${BOUNDARY}`, BOUNDARY],
      ['Multipart/Form-Data;boundary="a b"', 'a b'],
      ['multipart/form-data; charset=utf-8; boundary=x', 'x'],
      ['application/json', null],
      ['multipart/mixed; boundary=x', null],
      [undefined, null],
    ];
    for (const [type, boundary] of cases) assert.equal(boundaryOf(type), boundary, String(type));
    for (const type of ['multipart/form-data', 'multipart/form-data; boundary=', `multipart/form-data; boundary=${'b'.repeat(71)}`]) {
      assert.throws(() => boundaryOf(type), MultipartError, type);
    }
  });
});
