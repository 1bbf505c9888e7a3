#!/usr/bin/env node
// A remote WebRTC peer built on Google's WebRTC (npm @roamhq/wrtc), driven
// over stdin/stdout with one JSON object per line. The tests of the WebRTC
// layer use it as the independent implementation on the other end.
//
// Commands (stdin):  {"cmd":"init", "iceServers":[...], "relayOnly":false}
//   {"cmd":"offer","sdp"}        remote offer -> answers with {"ev":"answer","sdp"}
//   {"cmd":"make_offer","tone":440}  adds a tone track (and a "_reliable" channel) and offers
//   {"cmd":"answer","sdp"}       remote answer to our offer
//   {"cmd":"candidate","sdpMid","sdpMLineIndex","candidate"}
//   {"cmd":"send","label","b64"} or {"cmd":"send","label","size"}
//   {"cmd":"close_channel","label"}  closes that data channel from this end
//   {"cmd":"measure","ms":1000}  -> {"ev":"audio","freq","rms","frames"}
//   {"cmd":"stats"}              -> {"ev":"stats", transceivers, sctp}
//   {"cmd":"exit"}
// Events (stdout): ready, candidate, state, ice_state, track, dc_open, dc_close, message,
//   first_audio, audio, answer, offer, stats, error.
'use strict';
const { RTCPeerConnection, nonstandard } = require('@roamhq/wrtc');
const readline = require('readline');

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let pc = null;
const channels = new Map();
let sinks = [];
let samples = [];          // collected samples while measuring
let measuring = null;
let firstAudio = false;
let toneTimer = null;

function watchChannel(dc) {
  dc.binaryType = 'arraybuffer';
  channels.set(dc.label, dc);
  const opened = () => out({ ev: 'dc_open', label: dc.label, ordered: dc.ordered,
    maxRetransmits: dc.maxRetransmits, maxMessageSize: pc.sctp ? pc.sctp.maxMessageSize : null });
  if (dc.readyState === 'open') opened(); else dc.onopen = opened;
  dc.onmessage = (e) => {
    const binary = typeof e.data !== 'string';
    const buf = binary ? Buffer.from(e.data) : Buffer.from(e.data, 'utf8');
    out({ ev: 'message', label: dc.label, binary, size: buf.length,
      b64: buf.length <= 1024 ? buf.toString('base64') : null });
    // Echo small messages back so both directions are exercised.
    if (buf.length <= 1024 && dc.readyState === 'open') dc.send(Buffer.concat([Buffer.from('echo:'), buf]));
  };
  dc.onclose = () => out({ ev: 'dc_close', label: dc.label });
}

function watchTrack(e) {
  const track = e.track;
  out({ ev: 'track', kind: track.kind, id: track.id, streams: e.streams.map((s) => s.id),
    mid: e.transceiver ? e.transceiver.mid : null });
  if (track.kind !== 'audio') return;
  const sink = new nonstandard.RTCAudioSink(track);
  sinks.push(sink);
  sink.ondata = (d) => {
    const s = d.samples;
    let peak = 0;
    for (let i = 0; i < s.length; i += d.channelCount) peak = Math.max(peak, Math.abs(s[i]));
    if (!firstAudio && peak > 300) { firstAudio = true; out({ ev: 'first_audio', t: Date.now() }); }
    if (measuring) {
      for (let i = 0; i < s.length; i += d.channelCount) samples.push(s[i]);
      measuring.rate = d.sampleRate;
      measuring.frames++;
    }
  };
}

// Frequency from the periods between positive-going zero crossings,
// interpolated between samples, as their median: under load the receiver's
// jitter buffer stretches or squeezes the audio by cutting or repeating
// stretches at a splice, which moves a mean over the window by a few percent
// but leaves almost every single period whole.
function analyse(rate) {
  let sum = 0;
  for (const v of samples) sum += v * v;
  const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
  const crossings = [];
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1], b = samples[i];
    if (a < 0 && b >= 0) crossings.push(i - 1 + (-a) / (b - a));
  }
  const periods = [];
  for (let i = 1; i < crossings.length; i++) periods.push(crossings[i] - crossings[i - 1]);
  periods.sort((a, b) => a - b);
  const freq = periods.length >= 2 && rate ? rate / periods[periods.length >> 1] : 0;
  return { freq, rms };
}

function startTone(freq) {
  const source = new nonstandard.RTCAudioSource();
  const track = source.createTrack();
  const rate = 48000, n = 480;
  let phase = 0;
  toneTimer = setInterval(() => {
    const s = new Int16Array(n);
    for (let i = 0; i < n; i++) { s[i] = Math.round(Math.sin(phase) * 12000); phase += 2 * Math.PI * freq / rate; }
    source.onData({ samples: s, sampleRate: rate, bitsPerSample: 16, channelCount: 1, numberOfFrames: n });
  }, 10);
  return track;
}

async function handle(m) {
  switch (m.cmd) {
    case 'init': {
      pc = new RTCPeerConnection({ iceServers: m.iceServers || [],
        iceTransportPolicy: m.relayOnly ? 'relay' : 'all', bundlePolicy: 'max-bundle' });
      pc.onicecandidate = (e) => {
        if (e.candidate) out({ ev: 'candidate', sdpMid: e.candidate.sdpMid,
          sdpMLineIndex: e.candidate.sdpMLineIndex, candidate: e.candidate.candidate });
      };
      pc.onconnectionstatechange = () => out({ ev: 'state', state: pc.connectionState });
      pc.oniceconnectionstatechange = () => out({ ev: 'ice_state', state: pc.iceConnectionState });
      pc.ondatachannel = (e) => watchChannel(e.channel);
      pc.ontrack = watchTrack;
      out({ ev: 'ready' });
      break;
    }
    case 'offer': {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      out({ ev: 'answer', sdp: pc.localDescription.sdp });
      break;
    }
    case 'make_offer': {
      if (m.tone) {
        const track = startTone(m.tone);
        pc.addTransceiver(track, { direction: 'sendonly', streams: [] });
      }
      if (m.channel) watchChannel(pc.createDataChannel(m.channel, { ordered: true }));
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      out({ ev: 'offer', sdp: pc.localDescription.sdp });
      break;
    }
    case 'answer':
      await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      out({ ev: 'answer_set' });
      break;
    case 'candidate':
      await pc.addIceCandidate({ sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex, candidate: m.candidate });
      break;
    case 'send': {
      const dc = channels.get(m.label);
      if (!dc) { out({ ev: 'error', message: 'no channel ' + m.label }); break; }
      const buf = m.b64 != null ? Buffer.from(m.b64, 'base64') : Buffer.alloc(m.size, 7);
      try { dc.send(buf); out({ ev: 'sent', label: m.label, size: buf.length }); }
      catch (err) { out({ ev: 'send_failed', label: m.label, message: String(err) }); }
      break;
    }
    case 'close_channel': {
      const dc = channels.get(m.label);
      if (!dc) { out({ ev: 'error', message: 'no channel ' + m.label }); break; }
      dc.close();
      break;
    }
    case 'measure': {
      samples = [];
      measuring = { frames: 0, rate: 48000 };
      setTimeout(() => {
        const r = analyse(measuring.rate);
        out({ ev: 'audio', freq: r.freq, rms: r.rms, frames: measuring.frames });
        measuring = null;
      }, m.ms || 1000);
      break;
    }
    case 'stats':
      out({ ev: 'stats', sctp: pc.sctp ? pc.sctp.maxMessageSize : null,
        transceivers: pc.getTransceivers().map((t) => ({ mid: t.mid, direction: t.direction,
          currentDirection: t.currentDirection })) });
      break;
    case 'exit':
      shutdown();
      break;
    default:
      out({ ev: 'error', message: 'unknown command ' + m.cmd });
  }
}

function shutdown() {
  if (toneTimer) clearInterval(toneTimer);
  for (const s of sinks) s.stop();
  if (pc) pc.close();
  process.exit(0);
}

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => {
  if (!line.trim()) return;
  let m;
  try { m = JSON.parse(line); } catch (e) { out({ ev: 'error', message: 'bad json' }); return; }
  chain = chain.then(() => handle(m)).catch((e) => out({ ev: 'error', message: String(e && e.message || e) }));
});
rl.on('close', shutdown);
