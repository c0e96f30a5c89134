'use strict';
// A streaming multipart/form-data reader. It never holds more than one part head
// and a delimiter's worth of body bytes: the upload it serves can be 200 MB.

const CRLF = Buffer.from('\r\n');
const HEAD_END = Buffer.from('\r\n\r\n');
const MAX_HEAD_BYTES = 16 * 1024;
const MAX_PREAMBLE_BYTES = 64 * 1024;

class MultipartError extends Error {}

// The boundary of a "multipart/form-data" content type, or null when the type is
// another one. Throws MultipartError for a multipart type without a usable boundary.
function boundaryOf(contentType) {
  if (typeof contentType !== 'string') return null;
  const [type, ...params] = contentType.split(';');
  if (type.trim().toLowerCase() !== 'multipart/form-data') return null;
  for (const param of params) {
    const eq = param.indexOf('=');
    if (eq < 0 || param.slice(0, eq).trim().toLowerCase() !== 'boundary') continue;
    let value = param.slice(eq + 1).trim();
    if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
    // RFC 2046: 1 to 70 characters.
    if (value.length >= 1 && value.length <= 70) return value;
    throw new MultipartError('The multipart boundary must have 1 to 70 characters.');
  }
  throw new MultipartError('The multipart content type has no boundary.');
}

// Header lines of one part, names in lower case. Only "Name: value" lines; folded
// lines are long obsolete and no client of ours sends them.
function parseHead(bytes) {
  const headers = {};
  const text = bytes.toString('utf8');
  if (text === '') return headers;
  for (const line of text.split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon <= 0) throw new MultipartError('A part of the multipart body has a malformed header line.');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return headers;
}

// The name and file name of a part from its Content-Disposition header.
function dispositionOf(headers) {
  const value = headers['content-disposition'];
  if (!value || !/^form-data\s*(;|$)/i.test(value)) {
    throw new MultipartError('A part of the multipart body is not form data.');
  }
  const param = (key) => {
    // Quoted values run to the next quotation mark: clients replace or
    // percent-encode quotation marks inside names rather than escaping them.
    const m = new RegExp(';\\s*' + key + '\\s*=\\s*(?:"([^"]*)"|([^\\s;]+))', 'i').exec(value);
    return m ? (m[1] !== undefined ? m[1] : m[2]) : null;
  };
  const name = param('name');
  if (name === null) throw new MultipartError('A part of the multipart body has no name.');
  return { name, fileName: param('filename') };
}

// Feeds the body through `write(chunk)` and `end()`; calls
//   onPart({name, fileName, headers}) when a part's head is complete,
//   onData(buffer) for each piece of that part's content, in order,
//   onPartEnd() after its last byte.
// Throws MultipartError from write() or end() when the body is malformed.
class MultipartReader {
  constructor(boundary, handlers) {
    this.delimiter = Buffer.from('\r\n--' + boundary);
    this.handlers = handlers;
    this.state = 'preamble';
    // The body may begin with the delimiter without the line break before it;
    // a leading CRLF lets one search find the first delimiter like all others.
    this.pending = Buffer.from(CRLF);
    this.preambleBytes = 0;
  }

  get done() {
    return this.state === 'done';
  }

  write(chunk) {
    if (this.state === 'done') return; // the epilogue carries nothing
    let data = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    this.pending = Buffer.alloc(0);
    while (data.length) {
      const rest = this.step(data);
      if (rest === null) return; // everything used or kept for later
      data = rest;
    }
  }

  end() {
    if (this.state !== 'done') {
      throw new MultipartError('The upload ended before the multipart body was complete.');
    }
  }

  // Consumes the front of `data`; returns what is left to look at, or null when
  // the rest has to wait for more bytes (kept in this.pending).
  step(data) {
    switch (this.state) {
      case 'preamble': {
        const at = data.indexOf(this.delimiter);
        if (at < 0) {
          const keep = Math.min(data.length, this.delimiter.length - 1);
          this.preambleBytes += data.length - keep;
          if (this.preambleBytes > MAX_PREAMBLE_BYTES) {
            throw new MultipartError('The multipart body does not start with its boundary.');
          }
          return this.wait(data.subarray(data.length - keep));
        }
        this.state = 'afterDelimiter';
        return data.subarray(at + this.delimiter.length);
      }
      case 'afterDelimiter': {
        // "--" closes the body; otherwise optional blanks, then CRLF and a part head.
        let i = 0;
        if (data.length < 2) return this.wait(data);
        if (data[0] === 0x2d && data[1] === 0x2d) {
          this.state = 'done';
          return null;
        }
        while (i < data.length && (data[i] === 0x20 || data[i] === 0x09)) i++;
        if (data.length - i < 2) return this.wait(data);
        if (data[i] !== 0x0d || data[i + 1] !== 0x0a) {
          throw new MultipartError('The multipart body has a malformed boundary line.');
        }
        this.state = 'head';
        return data.subarray(i + 2);
      }
      case 'head': {
        let headEnd;
        let bodyStart;
        if (data.length >= 2 && data[0] === 0x0d && data[1] === 0x0a) {
          headEnd = 0; // a part without header lines
          bodyStart = 2;
        } else {
          headEnd = data.indexOf(HEAD_END);
          bodyStart = headEnd + HEAD_END.length;
        }
        if (headEnd < 0) {
          if (data.length > MAX_HEAD_BYTES) throw new MultipartError('A part of the multipart body has too long a head.');
          return this.wait(data);
        }
        if (headEnd > MAX_HEAD_BYTES) throw new MultipartError('A part of the multipart body has too long a head.');
        const headers = parseHead(data.subarray(0, headEnd));
        const { name, fileName } = dispositionOf(headers);
        this.state = 'body';
        this.handlers.onPart({ name, fileName, headers });
        return data.subarray(bodyStart);
      }
      case 'body': {
        const at = data.indexOf(this.delimiter);
        if (at >= 0) {
          if (at > 0) this.handlers.onData(data.subarray(0, at));
          this.handlers.onPartEnd();
          this.state = 'afterDelimiter';
          return data.subarray(at + this.delimiter.length);
        }
        // The tail might be the start of a delimiter split across chunks.
        const safe = data.length - (this.delimiter.length - 1);
        if (safe > 0) this.handlers.onData(data.subarray(0, safe));
        return this.wait(safe > 0 ? data.subarray(safe) : data);
      }
      default:
        return null;
    }
  }

  wait(data) {
    // Copy: the caller's chunk may be reused by the stream that produced it.
    this.pending = Buffer.from(data);
    return null;
  }
}

module.exports = { MultipartReader, MultipartError, boundaryOf, MAX_HEAD_BYTES };
