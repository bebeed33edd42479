// The transcription session over WebSocket. Protocol (subprotocol
// "quillmorne-transcribe"): the page's first message is
// {"type":"start","ticket":...,"sampleRate":16000,"encoding":"pcm_s16le"};
// the service answers {"type":"ready"}; binary messages carry the audio;
// {"type":"stop"} ends the audio; the service answers
// {"type":"final","text":...} (or {"type":"error","code":...}) and closes.
// The ticket goes in the first message, never in the address.
import { debugLog } from './bridge.js';

export const PROTOCOL = 'quillmorne-transcribe';

export function openTranscription(session, { language } = {}) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocket(session.url, PROTOCOL);
    } catch (error) {
      reject(error);
      return;
    }
    socket.binaryType = 'arraybuffer';
    const queue = [];
    let ready = false;
    let finalResolve;
    let finalReject;
    let settled = false;
    const final = new Promise((res, rej) => { finalResolve = res; finalReject = rej; });
    final.catch(() => {});
    const client = {
      send(samples) {
        if (ready && socket.readyState === WebSocket.OPEN) socket.send(samples.buffer.slice(samples.byteOffset, samples.byteOffset + samples.byteLength));
        else queue.push(samples);
      },
      finish(timeoutMs) {
        if (socket.readyState === WebSocket.OPEN && ready) {
          socket.send(JSON.stringify({ type: 'stop' }));
          debugLog({ kind: 'ws_message', direction: 'out', type: 'stop' });
        } else {
          client.stopWhenReady = true;
        }
        const timer = setTimeout(() => fail('timeout'), timeoutMs || 15000);
        return final.finally(() => clearTimeout(timer));
      },
      close() { try { socket.close(1000); } catch (_) { /* closed */ } },
      // Settles with the session's end: rejects on its first error, while
      // the audio still streams too, so a recording can end at once.
      ended: final,
      stopWhenReady: false,
    };
    function fail(code) {
      if (settled) return;
      settled = true;
      finalReject(code);
      client.close();
    }
    socket.onopen = () => {
      socket.send(JSON.stringify({ type: 'start', ticket: session.ticket, sampleRate: 16000,
        encoding: 'pcm_s16le', language: language || null }));
      debugLog({ kind: 'ws_message', direction: 'out', type: 'start' });
      resolve(client);
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      let message = null;
      try { message = JSON.parse(event.data); } catch (_) { return; }
      if (!message || typeof message !== 'object') return;
      debugLog({ kind: 'ws_message', direction: 'in', type: String(message.type || 'unknown') });
      if (message.type === 'ready') {
        ready = true;
        while (queue.length) client.send(queue.shift());
        if (client.stopWhenReady) client.finish();
      } else if (message.type === 'final') {
        if (!settled) { settled = true; finalResolve(typeof message.text === 'string' ? message.text : ''); }
        client.close();
      } else if (message.type === 'error') {
        fail(String(message.code || 'error'));
      }
    };
    socket.onerror = () => { reject('connect'); fail('connect'); };
    socket.onclose = () => { reject('closed'); fail('closed'); };
  });
}

// The same session over HTTPS, where the WebSocket cannot serve (the service
// refuses it, or it does not connect): the audio is kept while the person
// speaks and sent at the end in one POST to the session's address, the
// ticket as its bearer; the service answers {"text":...}. The client has the
// WebSocket client's shape, so a recording does not know which it holds.
export function openHttpTranscription(session, { language } = {}) {
  const chunks = [];
  let bytes = 0;
  let settled = false;
  let finalResolve;
  let finalReject;
  const final = new Promise((res, rej) => { finalResolve = res; finalReject = rej; });
  final.catch(() => {});
  const controller = new AbortController();
  function fail(code) {
    if (settled) return;
    settled = true;
    finalReject(code);
  }
  const client = {
    send(samples) {
      if (settled) return;
      const view = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
      chunks.push(view.slice());
      bytes += view.byteLength;
    },
    finish(timeoutMs) {
      const timer = setTimeout(() => { controller.abort(); fail('timeout'); }, timeoutMs || 15000);
      if (!settled) {
        const body = new Uint8Array(bytes);
        let at = 0;
        for (const c of chunks) { body.set(c, at); at += c.byteLength; }
        chunks.length = 0;
        debugLog({ kind: 'http_transcription', direction: 'out', bytes });
        const headers = { Authorization: 'Bearer ' + session.ticket, 'Content-Type': 'application/octet-stream' };
        const query = '?sampleRate=16000&encoding=pcm_s16le' + (language ? '&language=' + encodeURIComponent(language) : '');
        fetch(session.url + query, { method: 'POST', headers, body, signal: controller.signal })
          .then(async (response) => {
            if (!response.ok) { fail(response.status === 401 ? 'invalid_ticket' : 'http_' + response.status); return; }
            const answer = await response.json().catch(() => null);
            if (settled) return;
            settled = true;
            finalResolve(answer && typeof answer.text === 'string' ? answer.text : '');
          }, () => fail('connect'));
      }
      return final.finally(() => clearTimeout(timer));
    },
    close() { if (!settled) { controller.abort(); fail('closed'); } },
    ended: final,
    transport: 'https',
  };
  return Promise.resolve(client);
}
