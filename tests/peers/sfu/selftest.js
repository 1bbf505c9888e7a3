#!/usr/bin/env node
// Drives the test SFU with a Node publisher built on Google's WebRTC: joins
// with two peer connections, answers the subscriber offer, publishes a 440 Hz
// tone and expects the SFU to decode it. Exit status 0 on success.
// Run inside a network namespace holding only lo (see docs/test-sfu.md).
'use strict';

const path = require('path');
const { spawn } = require('child_process');
const readline = require('readline');
const WebSocket = require('ws');
const protobuf = require('protobufjs');
const wrtc = require('@roamhq/wrtc');

const TONE_HZ = 440;
const DEADLINE_MS = 20000;

const root = new protobuf.Root();
root.resolvePath = (o, t) => path.join(path.resolve(__dirname, '../../../proto'), path.basename(t));
root.loadSync('livekit_rtc.proto', { keepCase: true });
const SignalRequest = root.lookupType('livekit.SignalRequest');
const SignalResponse = root.lookupType('livekit.SignalResponse');

const sfu = spawn(process.execPath, [path.join(__dirname, 'sfu.js'), '--token', 'selftest-token'],
                  { stdio: ['pipe', 'pipe', 'inherit'] });
const cleanup = [];
function finish(code, message) {
  console.log(message);
  for (const f of cleanup) { try { f(); } catch (e) { /* best effort */ } }
  sfu.kill('SIGKILL');
  process.exit(code);
}
setTimeout(() => finish(1, 'FAIL: no tone decoded within the deadline'), DEADLINE_MS).unref();

const waiters = [];
readline.createInterface({ input: sfu.stdout }).on('line', (line) => {
  const ev = JSON.parse(line);
  if (ev.event !== 'ping') console.log('sfu:', line.length > 300 ? line.slice(0, 300) + '...' : line);
  for (const w of waiters.slice()) if (w.pred(ev)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(ev); }
});
function waitFor(pred) { return new Promise((resolve) => waiters.push({ pred, resolve })); }

function request(ws, obj) { ws.send(SignalRequest.encode(SignalRequest.fromObject(obj)).finish()); }

function startTone(source) {
  const rate = 48000, frames = 480;
  let phase = 0;
  const timer = setInterval(() => {
    const samples = new Int16Array(frames);
    for (let i = 0; i < frames; i++) {
      samples[i] = Math.round(12000 * Math.sin(phase));
      phase += (2 * Math.PI * TONE_HZ) / rate;
    }
    source.onData({ samples, sampleRate: rate, bitsPerSample: 16, channelCount: 1, numberOfFrames: frames });
  }, 10);
  cleanup.push(() => clearInterval(timer));
}

async function main() {
  const { port } = await waitFor((e) => e.event === 'listening');
  const ws = new WebSocket(`ws://127.0.0.1:${port}/rtc?auto_subscribe=1&sdk=node&protocol=16`,
                           { headers: { Authorization: 'Bearer selftest-token' } });
  ws.binaryType = 'nodebuffer';
  cleanup.push(() => ws.terminate());

  const pcs = {};
  function makePc(target) {
    const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      request(ws, { trickle: { candidateInit: JSON.stringify({ candidate: e.candidate.candidate,
        sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex }), target } });
    };
    cleanup.push(() => pc.close());
    return pc;
  }

  ws.on('message', async (data) => {
    const msg = SignalResponse.toObject(SignalResponse.decode(data), { longs: Number, enums: Number, oneofs: true });
    switch (msg.message) {
      case 'join': {
        console.log('joined as', msg.join.participant.sid, 'subscriber_primary', !!msg.join.subscriber_primary);
        const pub = pcs.pub = makePc(0);
        const source = new wrtc.nonstandard.RTCAudioSource();
        const track = source.createTrack();
        pub.addTrack(track, new wrtc.MediaStream([track]));
        cleanup.push(() => track.stop());
        startTone(source);
        request(ws, { add_track: { cid: track.id, name: 'tone', type: 0, source: 2 } });
        const offer = await pub.createOffer();
        await pub.setLocalDescription(offer);
        request(ws, { offer: { type: 'offer', sdp: pub.localDescription.sdp, id: 0 } });
        break;
      }
      case 'offer': {
        const sub = pcs.sub = makePc(1);
        await sub.setRemoteDescription({ type: 'offer', sdp: msg.offer.sdp });
        const answer = await sub.createAnswer();
        await sub.setLocalDescription(answer);
        request(ws, { answer: { type: 'answer', sdp: sub.localDescription.sdp, id: msg.offer.id } });
        break;
      }
      case 'answer':
        await pcs.pub.setRemoteDescription({ type: 'answer', sdp: msg.answer.sdp });
        break;
      case 'trickle': {
        const pc = msg.trickle.target === 1 ? pcs.sub : pcs.pub;
        if (pc) await pc.addIceCandidate(JSON.parse(msg.trickle.candidateInit)).catch(() => {});
        break;
      }
      case 'track_published':
        console.log('track published', msg.track_published.track.sid);
        break;
      default:
        break;
    }
  });

  const tone = await waitFor((e) => e.event === 'tone');
  if (Math.abs(tone.frequency - TONE_HZ) > 5) finish(1, `FAIL: decoded ${tone.frequency} Hz, expected ${TONE_HZ}`);
  request(ws, { leave: { reason: 1 } });
  await waitFor((e) => e.event === 'ws_closed');
  finish(0, `PASS: decoded ${tone.frequency} Hz (rms ${tone.rms})`);
}

main().catch((e) => finish(1, 'FAIL: ' + e));
