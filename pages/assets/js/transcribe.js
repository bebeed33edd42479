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
