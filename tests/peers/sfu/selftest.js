#!/usr/bin/env node
// Drives the test SFU with a Node publisher built on Google's WebRTC: joins
// with two peer connections, answers the subscriber offer, publishes a 440 Hz
// tone and expects the SFU to decode it; then a remote participant publishes
// a tone to us, data packets go both ways, a SyncState is compared, and the
// remote participant unpublishes and leaves. Exit status 0 on success.
// Run inside a network namespace holding only lo (see docs/test-sfu.md).
'use strict';

const path = require('path');
const { spawn } = require('child_process');
const readline = require('readline');

// The same one line as the C++ suites' peers, instead of a missing module's name.
if (!require('fs').existsSync(path.join(__dirname, '..', 'node_modules'))) {
  console.error("the Node peers' packages (tests/peers/node_modules) are missing: run scripts/deps");
  process.exit(1);
}
const WebSocket = require('ws');
const protobuf = require('protobufjs');
const wrtc = require('@roamhq/wrtc');

const TONE_HZ = 440;
const DEADLINE_MS = 40000;
const REMOTE_HZ = 330;

const root = new protobuf.Root();
root.resolvePath = (o, t) => path.join(path.resolve(__dirname, '../../../proto'), path.basename(t));
root.loadSync('livekit_rtc.proto', { keepCase: true });
const SignalRequest = root.lookupType('livekit.SignalRequest');
const SignalResponse = root.lookupType('livekit.SignalResponse');
const DataPacket = root.lookupType('livekit.DataPacket');

const sfu = spawn(process.execPath, [path.join(__dirname, 'sfu.js'), '--token', 'selftest-token'],
                  { stdio: ['pipe', 'pipe', 'inherit'] });
const cleanup = [];
function finish(code, message) {
  console.log(message);
  for (const f of cleanup) { try { f(); } catch (e) { /* best effort */ } }
  sfu.kill('SIGKILL');
  process.exit(code);
}
let stage = 'the tone';
setTimeout(() => finish(1, 'FAIL: stuck at ' + stage), DEADLINE_MS).unref();
function check(ok, what) { if (!ok) finish(1, 'FAIL: ' + what); }

const waiters = [];
readline.createInterface({ input: sfu.stdout }).on('line', (line) => {
  const ev = JSON.parse(line);
  if (ev.event !== 'ping') console.log('sfu:', line.length > 300 ? line.slice(0, 300) + '...' : line);
  for (const w of waiters.slice()) if (w.pred(ev)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(ev); }
});
function waitFor(pred) { return new Promise((resolve) => waiters.push({ pred, resolve })); }
function command(obj) { sfu.stdin.write(JSON.stringify(obj) + '\n'); }
// Sends a command and resolves once the SFU reports it applied. Waiters are
// registered before the command goes out: the SFU's lines arrive in bursts.
async function run(obj, alsoWaitFor) {
  const extra = alsoWaitFor ? waitFor(alsoWaitFor) : null;
  const applied = waitFor((e) => (e.event === 'done' && e.cmd === obj.cmd) || (e.event === 'error' && e.where === obj.cmd));
  command(obj);
  const ev = await applied;
  check(ev.event === 'done', obj.cmd + ': ' + ev.message);
  return extra;
}

// What we received, for the later stages to wait on.
const inbox = { signals: [], tracks: [], packets: [], waiters: [] };
function note(list, item) {
  list.push(item);
  for (const w of inbox.waiters.slice()) if (w.pred()) { inbox.waiters.splice(inbox.waiters.indexOf(w), 1); w.resolve(); }
}
function until(pred) { return pred() ? Promise.resolve() : new Promise((resolve) => inbox.waiters.push({ pred, resolve })); }

// Dominant frequency over a second of decoded audio, as the median of the
// periods between positive-going zero crossings: the receiver's jitter buffer
// stretches or squeezes audio under load at a splice, which shifts a count
// over the second but leaves almost every period whole.
function hear(track) {
  return new Promise((resolve) => {
    const sink = new wrtc.nonstandard.RTCAudioSink(track);
    let skipped = 0, frames = 0, last = 0, rate = 48000;
    const periods = [];
    let since = -1;
    sink.ondata = (d) => {
      rate = d.sampleRate;
      if (skipped < rate * 0.3) { skipped += d.numberOfFrames; return; }
      for (let i = 0; i < d.numberOfFrames; i++) {
        const v = d.samples[i * d.channelCount];
        if (last < 0 && v >= 0) {
          if (since >= 0) periods.push(since);
          since = 0;
        }
        if (since >= 0) since++;
        last = v;
      }
      frames += d.numberOfFrames;
      if (frames >= rate) {
        sink.stop();
        periods.sort((a, b) => a - b);
        resolve(periods.length ? rate / periods[periods.length >> 1] : 0);
      }
    };
    cleanup.push(() => sink.stop());
  });
}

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

// A client that resets its connection once refused (a connect given up
// between attempts) must leave the SFU serving the next one.
function refusedThenReset(port) {
  return new Promise((resolve) => {
    const s = require('net').connect(port, '127.0.0.1', () => {
      s.write('GET /rtc HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
              'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
              'Authorization: Bearer not-the-token\r\n\r\n');
    });
    s.once('data', () => { s.resetAndDestroy(); resolve(); });
    s.on('error', () => resolve());
  });
}

async function main() {
  const { port } = await waitFor((e) => e.event === 'listening');
  stage = 'a reset after a refusal';
  const refused = waitFor((e) => e.event === 'refused');
  await refusedThenReset(port);
  await refused;
  stage = 'the tone';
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
        pcs.sid = msg.join.participant.sid;
        const pub = pcs.pub = makePc(0);
        pcs.pubChannels = { _reliable: pub.createDataChannel('_reliable'),
                            _lossy: pub.createDataChannel('_lossy', { ordered: false, maxRetransmits: 0 }) };
        const source = new wrtc.nonstandard.RTCAudioSource();
        const track = source.createTrack();
        pub.addTrack(track, new wrtc.MediaStream([track]));
        cleanup.push(() => track.stop());
        // Later than the SFU's analysis window: a microphone that starts
        // late must still be heard.
        const late = setTimeout(() => startTone(source), 1500);
        cleanup.push(() => clearTimeout(late));
        request(ws, { add_track: { cid: track.id, name: 'tone', type: 0, source: 2 } });
        const offer = await pub.createOffer();
        await pub.setLocalDescription(offer);
        request(ws, { offer: { type: 'offer', sdp: pub.localDescription.sdp, id: 0 } });
        break;
      }
      case 'offer': {
        note(inbox.signals, 'offer');
        let sub = pcs.sub;
        if (!sub) {
          sub = pcs.sub = makePc(1);
          pcs.subChannels = {};
          sub.ondatachannel = (e) => {
            const dc = e.channel;
            pcs.subChannels[dc.label] = dc;
            dc.onmessage = (m) => note(inbox.packets,
              { label: dc.label, packet: DataPacket.toObject(DataPacket.decode(Buffer.from(m.data)), { bytes: String }) });
          };
          sub.ontrack = (e) => note(inbox.tracks, { track: e.track, stream: e.streams.length ? e.streams[0].id : '' });
        }
        pcs.lastOffer = msg.offer.sdp;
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
      case 'update':
        note(inbox.signals, msg.update.participants.map((p) => `update ${p.identity} ${p.state || 0} ${(p.tracks || []).length}`).join());
        break;
      case 'track_published':
        console.log('track published', msg.track_published.track.sid);
        break;
      default:
        break;
    }
  });

  const tone = await waitFor((e) => e.event === 'tone');
  check(Math.abs(tone.frequency - TONE_HZ) <= 5, `decoded ${tone.frequency} Hz, expected ${TONE_HZ}`);

  // A remote participant publishes: its update comes before the new offer,
  // and the track's stream id is "<participant sid>|<track sid>".
  stage = 'remote_publish';
  const signalsBefore = inbox.signals.length;
  const pubEv = await run({ cmd: 'remote_publish', identity: 'bob', frequency: REMOTE_HZ, update: 'before' },
                          (e) => e.event === 'remote_published');
  check(pubEv.stream === `${pubEv.participant_sid}|${pubEv.track_sid}`, 'stream id ' + pubEv.stream);
  check(JSON.stringify(inbox.signals.slice(signalsBefore)) === JSON.stringify(['update bob 2 1', 'offer']),
        'signals ' + JSON.stringify(inbox.signals.slice(signalsBefore)));
  await until(() => inbox.tracks.some((t) => t.stream === pubEv.stream));
  const heard = await hear(inbox.tracks.find((t) => t.stream === pubEv.stream).track);
  check(Math.abs(heard - REMOTE_HZ) <= 10, `remote tone ${heard} Hz, expected ${REMOTE_HZ}`);

  // Data: what we send is decoded and echoed as coming from "caller"; a
  // packet the SFU sends arrives on the subscriber's lossy channel.
  stage = 'data';
  await run({ cmd: 'echo_data', identity: 'caller' });
  const decoded = waitFor((e) => e.event === 'data_packet');
  pcs.pubChannels._reliable.send(DataPacket.encode(DataPacket.fromObject(
    { user: { payload: Buffer.from('hello'), topic: 'greeting' } })).finish());
  const pkt = await decoded;
  check(pkt.label === '_reliable' && Buffer.from(pkt.packet.user.payload, 'base64').toString() === 'hello',
        'data_packet ' + JSON.stringify(pkt));
  await until(() => inbox.packets.some((p) => p.label === '_reliable'));
  const echoed = inbox.packets.find((p) => p.label === '_reliable').packet;
  check(echoed.participant_identity === 'caller' && echoed.user.topic === 'greeting', 'echo ' + JSON.stringify(echoed));
  await run({ cmd: 'send_data', pc: 'subscriber', label: '_lossy',
              packet: { participant_identity: 'bob', user: { payload: 'aGk=' } } });
  await until(() => inbox.packets.some((p) => p.label === '_lossy'));
  check(inbox.packets.find((p) => p.label === '_lossy').packet.user.payload === 'aGk=', 'lossy packet');

  // By default the echo carries our own identity and sid, as a server stamps it.
  await run({ cmd: 'echo_data' });
  pcs.pubChannels._reliable.send(DataPacket.encode(DataPacket.fromObject({ user: { payload: Buffer.from('again') } })).finish());
  await until(() => inbox.packets.filter((p) => p.label === '_reliable').length === 2);
  const stamped = inbox.packets.filter((p) => p.label === '_reliable')[1].packet;
  check(stamped.participant_identity === 'agent' && stamped.participant_sid === pcs.sid, 'stamp ' + JSON.stringify(stamped));

  // SyncState: our descriptions and channel ids as the SFU holds them.
  stage = 'sync_state';
  const report = waitFor((e) => e.event === 'sync_state');
  const channels = [];
  for (const [target, set] of [[0, pcs.pubChannels], [1, pcs.subChannels]]) {
    for (const dc of Object.values(set)) channels.push({ label: dc.label, id: dc.id, target });
  }
  request(ws, { sync_state: { answer: { type: 'answer', sdp: pcs.sub.localDescription.sdp },
                              offer: { type: 'offer', sdp: pcs.lastOffer }, data_channels: channels } });
  const sync = await report;
  check(sync.answer_matches && sync.offer_matches && sync.data_channels_match, 'sync report ' + JSON.stringify(sync));
  request(ws, { sync_state: { answer: { type: 'answer', sdp: 'v=0' }, offer: { type: 'offer', sdp: pcs.lastOffer },
                              data_channels: channels.slice(1) } });
  const bad = await waitFor((e) => e.event === 'sync_state');
  check(!bad.answer_matches && bad.offer_matches && !bad.data_channels_match, 'mismatch report ' + JSON.stringify(bad));

  // The remote participant unpublishes (update, then offer) and leaves.
  stage = 'remote_unpublish';
  let mark = inbox.signals.length;
  await run({ cmd: 'remote_unpublish', track_sid: pubEv.track_sid });
  check(JSON.stringify(inbox.signals.slice(mark)) === JSON.stringify(['update bob 2 0', 'offer']),
        'unpublish signals ' + JSON.stringify(inbox.signals.slice(mark)));
  stage = 'remote_leave';
  mark = inbox.signals.length;
  await run({ cmd: 'remote_leave', identity: 'bob' });
  await until(() => inbox.signals.length > mark);
  check(inbox.signals[mark] === 'update bob 3 0', 'leave signal ' + inbox.signals[mark]);

  // Media first: the update follows the answered offer, or never comes.
  stage = 'remote_publish after';
  for (const [identity, update, expected] of [['carol', 'after', ['offer', 'update carol 2 1']], ['dave', 'never', ['offer']]]) {
    mark = inbox.signals.length;
    await run({ cmd: 'remote_publish', identity, update });
    await until(() => inbox.signals.length >= mark + expected.length);
    check(JSON.stringify(inbox.signals.slice(mark)) === JSON.stringify(expected),
          update + ' signals ' + JSON.stringify(inbox.signals.slice(mark)));
  }

  request(ws, { leave: { reason: 1 } });
  await waitFor((e) => e.event === 'ws_closed');
  finish(0, `PASS: decoded ${tone.frequency} Hz (rms ${tone.rms}); remote tone ${heard.toFixed(1)} Hz`);
}

main().catch((e) => finish(1, 'FAIL: ' + e));
