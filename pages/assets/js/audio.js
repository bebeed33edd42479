// Microphone capture for the pages: 16 kHz mono signed 16-bit samples in
// chunks, with a live level. The browser's rate is converted by averaging
// (a box filter against aliasing) and linear steps.
export const RATE = 16000;

function pickConstraints(deviceId) {
  const audio = { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio, video: false };
}

export async function listMicrophones() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) return [];
  const devices = await navigator.mediaDevices.enumerateDevices();
  return devices.filter((d) => d.kind === 'audioinput');
}

// Starts capturing. onChunk(Int16Array) gets about every 128 ms of audio;
// onLevel(0..1) the RMS of each chunk. Answers {stop(), stream, label}.
export async function startCapture({ deviceId, onChunk, onLevel } = {}) {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) throw new Error('no_microphone');
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia(pickConstraints(deviceId));
  } catch (error) {
    if (deviceId) stream = await navigator.mediaDevices.getUserMedia(pickConstraints(null));
    else throw error;
  }
  const Context = window.AudioContext || window.webkitAudioContext;
  const context = new Context();
  if (context.state === 'suspended') await context.resume().catch(() => {});
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(2048, 1, 1);
  const ratio = context.sampleRate / RATE;
  let carry = 0; // fractional read position into the next buffer
  let pending = [];
  let pendingLength = 0;
  const chunkSamples = 2048;
  processor.onaudioprocess = (event) => {
    const input = event.inputBuffer.getChannelData(0);
    const out = [];
    let sumSquares = 0;
    let pos = carry;
    while (pos + ratio <= input.length) {
      const start = Math.floor(pos);
      const end = Math.min(input.length, Math.max(start + 1, Math.floor(pos + ratio)));
      let sum = 0;
      for (let i = start; i < end; i++) sum += input[i];
      const v = Math.max(-1, Math.min(1, sum / (end - start)));
      sumSquares += v * v;
      out.push(v < 0 ? Math.round(v * 32768) : Math.round(v * 32767));
      pos += ratio;
    }
    carry = pos - input.length;
    if (carry < 0) carry = 0;
    if (out.length) {
      const chunk = Int16Array.from(out);
      pending.push(chunk);
      pendingLength += chunk.length;
      if (onLevel) onLevel(Math.min(1, Math.sqrt(sumSquares / out.length) * 4));
      if (pendingLength >= chunkSamples) flush();
    }
  };
  function flush() {
    if (!pendingLength) return;
    const all = new Int16Array(pendingLength);
    let at = 0;
    for (const part of pending) { all.set(part, at); at += part.length; }
    pending = [];
    pendingLength = 0;
    if (onChunk) onChunk(all);
  }
  source.connect(processor);
  // The processor only runs while connected to the output; it writes silence.
  processor.connect(context.destination);
  const track = stream.getAudioTracks()[0];
  let stopped = false;
  return {
    stream,
    label: track ? track.label : '',
    stop() {
      if (stopped) return;
      stopped = true;
      flush();
      processor.onaudioprocess = null;
      try { source.disconnect(); processor.disconnect(); } catch (_) { /* already */ }
      stream.getTracks().forEach((tr) => tr.stop());
      context.close().catch(() => {});
    },
  };
}

// Records a fixed time and answers the samples.
export async function recordFor(ms, deviceId, onLevel) {
  const parts = [];
  const capture = await startCapture({ deviceId, onChunk: (c) => parts.push(c), onLevel });
  await new Promise((r) => setTimeout(r, ms));
  capture.stop();
  const total = parts.reduce((n, p) => n + p.length, 0);
  const all = new Int16Array(total);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return all;
}

export function base64OfPcm(samples) {
  const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function pcmOfBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length - (raw.length % 2));
  for (let i = 0; i < bytes.length; i++) bytes[i] = raw.charCodeAt(i);
  return new Int16Array(bytes.buffer);
}

// A short tone that tells the person the microphone is open (made here; no file).
export function playReadySound() {
  try {
    const Context = window.AudioContext || window.webkitAudioContext;
    const context = new Context();
    const osc = context.createOscillator();
    const gain = context.createGain();
    osc.frequency.value = 880;
    gain.gain.setValueAtTime(0.0001, context.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.15, context.currentTime + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, context.currentTime + 0.15);
    osc.connect(gain).connect(context.destination);
    osc.start();
    osc.stop(context.currentTime + 0.16);
    osc.onended = () => context.close().catch(() => {});
  } catch (_) { /* no audio output */ }
}
