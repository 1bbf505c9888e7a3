#!/usr/bin/env node
// Test SFU: a small LiveKit-compatible signalling server on 127.0.0.1 that hosts
// the remote side of the WebRTC sessions with Google's WebRTC (@roamhq/wrtc).
//
// Start:   node sfu.js [--token T] [--tls CERT KEY] [--set '{"ping_interval":1}']
// Stdout:  one JSON object per line; the first is {"event":"listening","port":N}.
// Stdin:   one JSON command per line (see docs/test-sfu.md): set, send, leave,
//          participant_update, drop, close, quit.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const readline = require('readline');
const { WebSocketServer } = require('ws');
const protobuf = require('protobufjs');

const PROTO_DIR = path.resolve(__dirname, '../../../proto');

function loadProtocol() {
  const root = new protobuf.Root();
  root.resolvePath = (origin, target) => path.join(PROTO_DIR, path.basename(target));
  root.loadSync('livekit_rtc.proto', { keepCase: true });
  root.loadSync('livekit_models.proto', { keepCase: true });
  return root;
}

const root = loadProtocol();
const SignalRequest = root.lookupType('livekit.SignalRequest');
const SignalResponse = root.lookupType('livekit.SignalResponse');
const WrappedJoinRequest = root.lookupType('livekit.WrappedJoinRequest');
const JoinRequest = root.lookupType('livekit.JoinRequest');
const DataPacket = root.lookupType('livekit.DataPacket');
const toObjectOptions = { longs: Number, enums: Number, bytes: String, defaults: false, oneofs: true };

// ---- settings, changeable at run time with {"cmd":"set", ...} ----
const config = {
  token: 'test-token',          // the only access token accepted
  refuse_status: 0,             // refuse every handshake with this HTTP status
  refuse_body: '',
  v1: true,                     // serve /rtc/v1 (single peer connection path)
  send_join: true,              // false: upgrade, then say nothing
  join_with: null,              // a SignalResponse sent in place of the JoinResponse
  join_delay_ms: 0,             // wait this long after the upgrade before the JoinResponse
  hold_join: false,             // keep the JoinResponse until a release_join command
  upgrade_delay_ms: 0,          // wait this long before answering a WebSocket upgrade
  hold_upgrade: false,          // keep WebSocket upgrades unanswered until a release_upgrade command
  before_reconnect: [],         // SignalResponses sent ahead of the ReconnectResponse
  pong: true,                   // answer ping_req / ping
  ice: true,                    // false: strip and drop every candidate, so ICE never completes
  subscriber_offer: true,       // offer the subscriber PC after a two-PC join
  resume: 'accept',             // 'accept' answers ReconnectResponse, 'refuse' a leave
  drop_after_join_ms: null,     // destroy the TCP connection this long after the join
  ping_interval: 5,
  ping_timeout: 15,
  fast_publish: false,
  force_relay: false,
  ice_servers: [],
  identity: 'agent',
  room: 'test-room',
  other_participants: [],
  refresh_token: null,          // sent right after the join when set
  close_after_join: false,      // close the WebSocket right behind the join (and refresh token)
  regions: [],                  // served at /settings/regions
  regions_status: 200,
  regions_max_age: 0,
  tone_after_ms: 1000,          // audio analysed per received track, from its first sound
  answer: 'send',               // 'withhold': never answer publisher offers
  answer_delay_ms: 0,           // wait this long before answering a publisher offer
  remote_audio: false,          // send a remote participant's audio track (msid PA_x|TR_x)
  add_track: 'answer',          // 'withhold': AddTrackRequests are never answered
  room_sid: 'RM_TEST',          // the JoinResponse's room sid
  refuse_next: 0,               // refuse this many more handshakes (then accept)
  refuse_next_status: 503,      // with this status
  name: '',                     // the participant name in the JoinResponse
  join_room: true,              // false: the JoinResponse carries no room
  last_message_seq: 0,          // in the ReconnectResponse: a number, or 'received'
  resume_leave_reason: 6,       // the leave of a refused resume (StateMismatch, Reconnect)
  resume_leave_action: 2,
  subscriber_ice_restart: false, // after an accepted resume, offer the subscriber PC again with an ICE restart
  strip_encryption: false,      // answer every add_track as not encrypted, whatever it asked for
  tone_near: null,              // Hz: the tone event also counts the 100 ms blocks within 2 % of it
  flood_after_join: null,       // {count, participants, metadata, distinct, response}: that many messages
                                // right behind the join (see floodMessages)
  after_join: [],               // SignalResponses sent right behind the join (and its flood)
  gap_ms: null,                 // ms: listen to every track while it lasts, report each return of the client's
                                // sound after at least this much silence (and answer silence, next_sound)
};

let tokenArg = null;
let tls = null;
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--token') tokenArg = process.argv[++i];
  else if (a === '--tls') tls = { cert: fs.readFileSync(process.argv[++i]), key: fs.readFileSync(process.argv[++i]) };
  else if (a === '--set') Object.assign(config, JSON.parse(process.argv[++i]));
}
if (tokenArg !== null) config.token = tokenArg;

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// Remote participants, data packets and the sync-state report (remote.js).
const remote = require('./remote')({
  root, emit, send: (sess, response) => send(sess, response), webrtc: () => webrtc(),
  newParticipantSid: () => 'PA_' + nextParticipant++, newTrackSid: () => 'TR_' + nextTrack++,
  renameRemote: (sess, sdp) => renameRemote(sess, sdp), toObjectOptions,
});

// ---- WebRTC (loaded lazily so pure signalling tests need no media stack) ----
let wrtc = null;
function webrtc() {
  if (!wrtc) wrtc = require('@roamhq/wrtc');
  return wrtc;
}

function stripCandidates(sdp) {
  return sdp.split(/\r?\n/).filter((l) => !l.startsWith('a=candidate') && !l.startsWith('a=end-of-candidates'))
    .join('\r\n');
}

// Dominant frequency of a mono Int16 signal by Goertzel power, coarse then fine.
function dominantFrequency(samples, rate) {
  function power(f) {
    const w = (2 * Math.PI * f) / rate;
    const c = 2 * Math.cos(w);
    let s1 = 0, s2 = 0;
    for (let i = 0; i < samples.length; i++) {
      const s0 = samples[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  }
  let best = 0, bestP = -1;
  for (let f = 50; f <= 4000; f += 10) {
    const p = power(f);
    if (p > bestP) { bestP = p; best = f; }
  }
  let fine = best;
  for (let f = best - 10; f <= best + 10; f += 0.5) {
    const p = power(f);
    if (p > bestP) { bestP = p; fine = f; }
  }
  return fine;
}

// The dominant frequency of each 100 ms block.
function blockFrequencies(samples, rate) {
  const block = Math.floor(rate / 10);
  const estimates = [];
  for (let off = 0; off + block <= samples.length; off += block) {
    estimates.push(dominantFrequency(samples.subarray(off, off + block), rate));
  }
  return estimates;
}

// The tone's frequency as the median over 100 ms blocks: a gap or a burst of
// concealment on a loaded machine spoils a block or two, not the estimate.
function medianFrequency(estimates, samples, rate) {
  if (estimates.length === 0) return dominantFrequency(samples, rate);
  const sorted = [...estimates].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function analyseTrack(sess, track) {
  const { RTCAudioSink } = webrtc().nonstandard;
  const sink = new RTCAudioSink(track);
  sess.sinks.push(sink);
  const chunks = [];
  let rate = 0, channels = 1, collected = 0, skipped = 0, done = false;
  let heard = false;
  sink.ondata = (d) => {
    if (config.gap_ms !== null) noteSound(sess, track, d.samples);
    // The analysis starts at the first sound: a publisher whose microphone
    // starts late would otherwise be judged, and no longer listened to, on
    // the silence the receiver makes up before it.
    if (!heard) {
      if (peakOf(d.samples) <= 100) return;
      heard = true;
      emit({ event: 'first_audio', track: track.id, sid: sess.sid });
    }
    if (done) return;
    rate = d.sampleRate;
    channels = d.channelCount;
    const frames = d.numberOfFrames;
    // Skip the first 200 ms: jitter buffer start and decoder warm-up.
    if (skipped < rate * 0.2) { skipped += frames; return; }
    const mono = new Float64Array(frames);
    for (let i = 0; i < frames; i++) mono[i] = d.samples[i * channels];
    chunks.push(mono);
    collected += frames;
    if (collected >= (rate * config.tone_after_ms) / 1000) {
      done = true;
      const all = new Float64Array(collected);
      let off = 0, sq = 0;
      for (const c of chunks) { all.set(c, off); off += c.length; }
      for (let i = 0; i < all.length; i++) sq += all[i] * all[i];
      const rms = Math.sqrt(sq / all.length);
      const blocks = blockFrequencies(all, rate);
      const ev = { event: 'tone', track: track.id, sid: sess.sid, frequency: rms > 100 ? medianFrequency(blocks, all, rate) : 0,
                   rms: Math.round(rms), sample_rate: rate, channels };
      // A median can land near the tone by chance in noise; how many blocks
      // do is what tells a tone from noise.
      if (config.tone_near !== null) {
        ev.blocks = blocks.length;
        ev.near_blocks = blocks.filter((f) => Math.abs(f - config.tone_near) <= config.tone_near * 0.02).length;
      }
      emit(ev);
      // Gaps are watched for as long as the track lasts.
      if (config.gap_ms === null) sink.stop();
    }
  };
}

function peakOf(samples) {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i]));
  return peak;
}

// When each identity was last heard, on any of its tracks: a restart brings
// a new session and a new track, and the gap spans both.
const lastSound = new Map();   // identity -> ms
const soundWanted = new Set();  // identities whose next sound is reported (next_sound)
function noteSound(sess, track, samples) {
  if (peakOf(samples) <= 100) return;
  if (soundWanted.delete(sess.identity)) emit({ event: 'sound', identity: sess.identity, sid: sess.sid, track: track.id });
  const now = Date.now();
  const last = lastSound.get(sess.identity);
  lastSound.set(sess.identity, now);
  if (last !== undefined && now - last >= config.gap_ms) {
    emit({ event: 'audio_gap', identity: sess.identity, sid: sess.sid, track: track.id, ms: now - last, at: now });
  }
}

// ---- sessions ----
let nextParticipant = 1;
let nextTrack = 1;
const sessions = new Map();   // identity -> session
let lastSession = null;

function send(sess, response) {
  if (!sess.ws || sess.ws.readyState !== 1) return;
  const err = SignalResponse.verify(response);
  if (err) { emit({ event: 'error', where: 'send', message: err }); return; }
  remote.onSend(sess, response);
  sess.ws.send(SignalResponse.encode(SignalResponse.fromObject(response)).finish());
}

function newPc(sess, target) {
  const { RTCPeerConnection } = webrtc();
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.pendingCandidates = [];
  pc.onicecandidate = (e) => {
    if (!config.ice || !e.candidate || !e.candidate.candidate) return;
    const init = { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                   sdpMLineIndex: e.candidate.sdpMLineIndex };
    send(sess, { trickle: { candidateInit: JSON.stringify(init), target: target === 'publisher' ? 0 : 1 } });
  };
  pc.onconnectionstatechange = () => emit({ event: 'pc_state', pc: target, state: pc.connectionState });
  pc.ontrack = (e) => {
    emit({ event: 'track', pc: target, kind: e.track.kind, id: e.track.id, sid: sess.sid });
    if (e.track.kind === 'audio') analyseTrack(sess, e.track);
  };
  pc.ondatachannel = (e) => {
    const dc = e.channel;
    emit({ event: 'data_channel', pc: target, label: dc.label });
    if (!pc.clientChannels) pc.clientChannels = new Map();
    pc.clientChannels.set(dc.label, dc);
    dc.onclose = () => emit({ event: 'data_channel_closed', pc: target, label: dc.label });
    dc.onmessage = (m) => {
      onClientData(sess, dc.label, m.data);
      remote.onClientData(sess, target, dc.label, m.data);
    };
  };
  return pc;
}

// ---- data packets (see docs/test-sfu.md: data events and send_data) ----

function decodeDataPacket(bytes) {
  const p = DataPacket.decode(bytes);
  const value = p.value || null;
  let size = 0;
  if (value === 'user') size = (p.user.payload || []).length;
  else if (value && p[value] && p[value].length !== undefined) size = p[value].length;
  return { sequence: p.sequence || 0, participant_sid: p.participant_sid || '',
           participant_identity: p.participant_identity || '', value, size,
           ...(value === 'user' && p.user.topic ? { topic: p.user.topic } : {}) };
}

function onClientData(sess, label, data) {
  const binary = typeof data !== 'string';
  const buf = binary ? Buffer.from(data) : Buffer.from(data, 'utf8');
  const ev = { event: 'data', label, bytes: buf.length, binary };
  if (binary && label !== '_data_track') {
    try {
      ev.packet = decodeDataPacket(buf);
      if (label === '_reliable' && ev.packet.sequence > (sess.reliableSeq || 0)) sess.reliableSeq = ev.packet.sequence;
    } catch (e) { ev.packet = null; }
  }
  if (label === '_data_track') ev.hex = buf.subarray(0, 16).toString('hex');
  emit(ev);
}

// The channel the server writes on: the client's own publisher channel, or
// one the server opened on the subscriber connection.
function serverChannel(sess, cmd) {
  if ((cmd.pc || 'publisher') === 'subscriber') return sess.serverChannels && sess.serverChannels.get(cmd.label);
  return sess.pub && sess.pub.clientChannels && sess.pub.clientChannels.get(cmd.label);
}

function sendData(sess, cmd) {
  const dc = sess && serverChannel(sess, cmd);
  if (!dc || dc.readyState !== 'open') throw new Error('no open channel ' + cmd.label);
  if (cmd.text !== undefined) { dc.send(String(cmd.text)); return; }
  let bytes;
  if (cmd.raw !== undefined) bytes = Buffer.from(cmd.raw, 'base64');
  else {
    const err = DataPacket.verify(cmd.packet || {});
    if (err) throw new Error(err);
    bytes = DataPacket.encode(DataPacket.fromObject(cmd.packet || {})).finish();
  }
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  dc.send(copy);
}

async function addCandidate(pc, init) {
  if (!pc.remoteDescription) { pc.pendingCandidates.push(init); return; }
  try { await pc.addIceCandidate(init); } catch (e) { emit({ event: 'error', where: 'candidate', message: String(e) }); }
}

async function flushCandidates(pc) {
  const list = pc.pendingCandidates;
  pc.pendingCandidates = [];
  for (const c of list) await addCandidate(pc, c);
}

// A remote participant's microphone: a 220 Hz tone from Google's WebRTC,
// written into the SDP as a LiveKit server names it.
function remoteAudio(sess) {
  if (sess.remote) return sess.remote;
  const { RTCAudioSource } = webrtc().nonstandard;
  const source = new RTCAudioSource();
  const track = source.createTrack();
  const rate = 48000, frames = 480;
  let phase = 0;
  const timer = setInterval(() => {
    const samples = new Int16Array(frames);
    for (let i = 0; i < frames; i++) { samples[i] = Math.round(Math.sin(phase) * 8000); phase += 2 * Math.PI * 220 / rate; }
    source.onData({ samples, sampleRate: rate, bitsPerSample: 16, channelCount: 1, numberOfFrames: frames });
  }, 10);
  const trackSid = 'TR_' + nextTrack++;
  sess.remote = { track, timer, trackSid, stream: 'PA_REMOTE|' + trackSid, webrtcId: track.id };
  return sess.remote;
}

function renameRemote(sess, sdp) {
  const r = sess.remote;
  if (!r) return sdp;
  return sdp.split(r.webrtcId).join(r.trackSid).replace(/a=msid:(\S+) /g, 'a=msid:' + r.stream + ' ')
    .replace(/msid:(\S+) /g, (m, id) => (id.startsWith('PA_') ? m : 'msid:' + r.stream + ' '));
}

async function answerPublisher(sess, sd) {
  remote.onRequest(sess, 'offer', sd);
  if (!sess.pub) sess.pub = newPc(sess, 'publisher');
  const sdp = config.ice ? sd.sdp : stripCandidates(sd.sdp);
  await sess.pub.setRemoteDescription({ type: 'offer', sdp });
  const midToTrack = {};
  if (config.remote_audio && sess.singlePc) {
    const r = remoteAudio(sess);
    const t = sess.pub.getTransceivers().find((x) => x.receiver.track.kind === 'audio' && x.mid &&
      (x.direction === 'recvonly' || x.direction === 'inactive') && !x.sender.track);
    if (t && !r.mid) { await t.sender.replaceTrack(r.track); t.direction = 'sendonly'; r.mid = t.mid; }
    if (r.mid) midToTrack[r.mid] = r.trackSid;
  }
  const answer = await sess.pub.createAnswer();
  await sess.pub.setLocalDescription(answer);
  let asdp = renameRemote(sess, sess.pub.localDescription.sdp);
  if (!config.ice) asdp = stripCandidates(asdp);
  if (config.answer === 'withhold') {
    emit({ event: 'answer_withheld', id: sd.id || 0 });
  } else {
    if (config.answer_delay_ms > 0) await new Promise((r) => setTimeout(r, config.answer_delay_ms));
    send(sess, { answer: { type: 'answer', sdp: asdp, id: sd.id || 0, mid_to_track_id: midToTrack } });
  }
  await flushCandidates(sess.pub);
}

async function offerSubscriber(sess) {
  sess.sub = newPc(sess, 'subscriber');
  sess.serverChannels = new Map();
  sess.serverChannels.set('_reliable', sess.sub.createDataChannel('_reliable'));
  sess.serverChannels.set('_lossy', sess.sub.createDataChannel('_lossy', { ordered: false, maxRetransmits: 0 }));
  if (config.remote_audio) sess.sub.addTrack(remoteAudio(sess).track);
  const offer = await sess.sub.createOffer();
  await sess.sub.setLocalDescription(offer);
  let sdp = renameRemote(sess, sess.sub.localDescription.sdp);
  if (!config.ice) sdp = stripCandidates(sdp);
  send(sess, { offer: { type: 'offer', sdp, id: ++sess.offerId } });
}

// What a LiveKit server does after a resume: a new subscriber offer with new
// ICE credentials.
async function restartSubscriberIce(sess) {
  const offer = await sess.sub.createOffer({ iceRestart: true });
  await sess.sub.setLocalDescription(offer);
  let sdp = renameRemote(sess, sess.sub.localDescription.sdp);
  if (!config.ice) sdp = stripCandidates(sdp);
  send(sess, { offer: { type: 'offer', sdp, id: ++sess.offerId } });
  emit({ event: 'subscriber_ice_restart', id: sess.offerId });
}

function joinResponse(sess, singlePc, protocol) {
  const response = {
    join: {
      room: { sid: config.room_sid, name: config.room, num_participants: 1 + config.other_participants.length },
      participant: { sid: sess.sid, identity: sess.identity, name: config.name, state: 1,
                     permission: { can_subscribe: true, can_publish: true, can_publish_data: true } },
      other_participants: config.other_participants,
      server_version: 'test-sfu',
      ice_servers: config.ice_servers,
      subscriber_primary: !singlePc && protocol >= 3,
      client_configuration: { force_relay: config.force_relay ? 2 : 0 },
      ping_timeout: config.ping_timeout,
      ping_interval: config.ping_interval,
      server_info: { version: 'test-sfu', protocol: 17 },
      fast_publish: config.fast_publish,
    },
  };
  if (!config.join_room) delete response.join.room;
  return response;
}

// A flood's messages (flood_after_join and the flood command): by default
// ParticipantUpdate number `i`, listing `participants` joined participants
// whose metadata is `i` and `metadata` more bytes, so that the newest state
// can be told; with `distinct` each update lists participants of its own;
// with `response` (protobufjs JSON) that SignalResponse every time.
function floodMessages(flood) {
  const fixed = flood.response ? SignalResponse.encode(SignalResponse.fromObject(flood.response)).finish() : null;
  const metadata = (i) => String(i) + 'x'.repeat(flood.metadata || 0);
  const message = (i) => {
    if (fixed) return fixed;
    const participants = [];
    for (let j = 0; j < (flood.participants || 1); j++) {
      const id = flood.distinct ? i + '_' + j : String(j);
      participants.push({ sid: 'PA_F' + id, identity: 'flood-' + id, name: 'Flood ' + id, state: 1,
                          metadata: metadata(i) });
    }
    return SignalResponse.encode(SignalResponse.fromObject({ update: { participants } })).finish();
  };
  return { message, metadata };
}

// A server flooding the joining client, as fast as the socket takes it.
function floodUpdates(sess, flood) {
  const { message } = floodMessages(flood);
  let bytes = 0;
  for (let i = 0; i < flood.count; i++) {
    const m = message(i);
    bytes = m.length;
    sess.ws.send(m);
  }
  emit({ event: 'flooded', count: flood.count, bytes });
}

// The flood command: the messages of floodMessages for `ms` (or `count` of
// them), as fast as the socket takes them: written while the socket holds
// less than 256 KiB unsent, the rest once it has drained. The flood follows
// the identity across restarts: a new session gets the rest. It writes in
// slices of a few milliseconds, so that the decoding of the client's audio
// (on this thread too) is not held up: a gap the SFU made itself would pass
// for one of the client's.
function floodFor(identity, cmd) {
  const { message, metadata } = floodMessages(cmd);
  const end = Date.now() + (cmd.ms || 0);
  const limit = cmd.count || Infinity;
  let n = 0, bytes = 0;
  const sessionsSeen = new Set();
  const over = () => n >= limit || (cmd.ms && Date.now() >= end);
  const next = () => {
    const m = message(n++);
    bytes = m.length;
    return m;
  };
  const pump = () => {
    if (over()) {
      emit({ event: 'flood_ended', count: n, bytes, last_metadata: metadata(n - 1), sessions: sessionsSeen.size });
      return;
    }
    const sess = sessions.get(identity);
    const ws = sess && sess.ws;
    if (!ws || ws.readyState !== 1) { setTimeout(pump, 5); return; }
    sessionsSeen.add(sess.sid);
    const slice = Date.now() + 4;
    while (!over() && ws.bufferedAmount < (256 << 10) && Date.now() < slice) ws.send(next());
    // The callback of one more write comes once everything before it is
    // with the kernel (or the socket failed).
    if (over() || ws.bufferedAmount < (256 << 10)) setImmediate(pump);
    else ws.send(next(), () => setImmediate(pump));
  };
  pump();
}

function closeSession(sess) {
  for (const s of sess.sinks) { try { s.stop(); } catch (e) { /* already stopped */ } }
  sess.sinks = [];
  if (sess.pub) sess.pub.close();
  if (sess.sub) sess.sub.close();
  sess.pub = sess.sub = null;
  if (sess.remote) { clearInterval(sess.remote.timer); sess.remote.track.stop(); sess.remote = null; }
  remote.close(sess);
}

async function onRequest(sess, req) {
  const kind = req.message;
  const body = req[kind];
  if (kind !== 'ping_req' && kind !== 'ping') emit({ event: 'request', kind, body });
  else emit({ event: 'ping', kind });
  remote.onRequest(sess, kind, body);
  switch (kind) {
    case 'ping_req':
      if (config.pong) send(sess, { pong_resp: { last_ping_timestamp: body.timestamp || 0, timestamp: Date.now() } });
      break;
    case 'ping':
      if (config.pong) send(sess, { pong: Date.now() });
      break;
    case 'offer':
      await answerPublisher(sess, body);
      break;
    case 'answer':
      if (sess.sub) { await sess.sub.setRemoteDescription({ type: 'answer', sdp: body.sdp }); await flushCandidates(sess.sub); }
      break;
    case 'trickle': {
      if (!config.ice) break;
      let init;
      try { init = JSON.parse(body.candidateInit); } catch (e) { emit({ event: 'error', where: 'trickle', message: 'bad JSON' }); break; }
      if (Array.isArray(init)) init = { sdpMid: init[0], sdpMLineIndex: init[1], candidate: init[2] };
      const pc = (body.target || 0) === 1 ? sess.sub : sess.pub;
      if (pc) await addCandidate(pc, init);
      break;
    }
    case 'add_track':
      if (config.add_track === 'withhold') { emit({ event: 'add_track_withheld', cid: body.cid }); break; }
      send(sess, { track_published: { cid: body.cid, track: {
        sid: 'TR_' + nextTrack++, type: body.type || 0, name: body.name || '', source: body.source || 0,
        muted: !!body.muted, mime_type: (body.type || 0) === 0 ? 'audio/opus' : '',
        encryption: config.strip_encryption ? 0 : (body.encryption || 0) } } });
      break;
    case 'leave':
      sess.ws.close(1000);
      break;
    case 'subscription_permission':
      // Every field written out, so that two requests compare as JSON.
      emit({ event: 'subscription_permission', all_participants: !!body.all_participants,
             track_permissions: (body.track_permissions || []).map((t) => ({
               participant_sid: t.participant_sid || '', participant_identity: t.participant_identity || '',
               track_sids: t.track_sids || [], all_tracks: !!t.all_tracks })) });
      break;
    default:
      break;
  }
}

function decodeJoinRequest(b64) {
  const wrapped = WrappedJoinRequest.decode(Buffer.from(decodeURIComponent(b64), 'base64url'));
  if ((wrapped.compression || 0) !== 0) throw new Error('compressed join requests are not supported here');
  return JoinRequest.toObject(JoinRequest.decode(wrapped.join_request), toObjectOptions);
}

function refuse(socket, status, body) {
  const text = body || '';
  socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\nContent-Type: text/plain\r\n` +
             `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
  emit({ event: 'refused', status });
}

function bearer(req, url) {
  const h = req.headers.authorization;
  if (h !== undefined) return h.startsWith('Bearer ') ? { token: h.slice(7), via: 'header' } : { token: null, via: 'header' };
  return { token: url.searchParams.get('access_token'), via: 'query' };
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 2 << 20 });
// Upgrades kept unanswered (hold_upgrade) until release_upgrade.
let heldUpgrades = [];

// The JoinResponse and what follows it: the refresh token, the first offer
// or answer, and a drop when one is asked for.
function completeJoin(sess, ws, singlePc, protocol, joinRequest) {
  send(sess, joinResponse(sess, singlePc, protocol));
  emit({ event: 'joined', sid: sess.sid, single_pc: singlePc });
  if (config.refresh_token) send(sess, { refresh_token: config.refresh_token });
  if (config.flood_after_join) floodUpdates(sess, config.flood_after_join);
  for (const later of config.after_join) send(sess, later);
  if (config.close_after_join) ws.close(1000);
  if (singlePc && joinRequest && joinRequest.publisher_offer) {
    answerPublisher(sess, joinRequest.publisher_offer).catch((e) => emit({ event: 'error', where: 'answer', message: String(e) }));
  } else if (!singlePc && protocol >= 3 && config.subscriber_offer) {
    offerSubscriber(sess).catch((e) => emit({ event: 'error', where: 'subscriber', message: String(e) }));
  }
  if (config.drop_after_join_ms !== null) {
    setTimeout(() => { emit({ event: 'dropped' }); ws._socket.destroy(); }, config.drop_after_join_ms);
  }
}

function onConnection(ws, info) {
  const { singlePc, reconnect, joinRequest, protocol } = info;
  let sess;
  if (reconnect) {
    sess = sessions.get(config.identity);
    if (config.resume === 'refuse' || !sess) {
      const tmp = { ws };
      const action = config.resume_leave_action;
      send(tmp, { leave: { can_reconnect: action !== 0, reason: config.resume_leave_reason, action } });
      ws.close(1000);
      emit({ event: 'resume_refused' });
      return;
    }
    if (sess.ws && sess.ws !== ws) sess.ws.terminate();
    sess.ws = ws;
    for (const early of config.before_reconnect) send(sess, early);
    const lastSeq = config.last_message_seq === 'received' ? (sess.reliableSeq || 0) : (config.last_message_seq || 0);
    send(sess, { reconnect: { ice_servers: config.ice_servers, last_message_seq: lastSeq,
                              client_configuration: { force_relay: config.force_relay ? 2 : 0 } } });
    emit({ event: 'resumed', sid: sess.sid });
    if (config.subscriber_ice_restart && sess.sub) {
      restartSubscriberIce(sess).catch((e) => emit({ event: 'error', where: 'ice_restart', message: String(e) }));
    }
  } else {
    const old = sessions.get(config.identity);
    if (old) { closeSession(old); if (old.ws) old.ws.terminate(); }
    sess = { ws, sid: 'PA_' + nextParticipant++, identity: config.identity, pub: null, sub: null,
             offerId: 0, sinks: [] };
    sessions.set(sess.identity, sess);
    sess.singlePc = singlePc;
    if (config.join_with) {
      send(sess, config.join_with);
    } else if (config.send_join && config.join_delay_ms > 0) {
      const delayed = config.join_delay_ms;
      setTimeout(() => {
        if (sess.ws !== ws) return;
        send(sess, joinResponse(sess, singlePc, protocol));
        emit({ event: 'joined', sid: sess.sid, single_pc: singlePc });
      }, delayed);
    } else if (config.send_join && config.hold_join) {
      sess.heldJoin = () => completeJoin(sess, ws, singlePc, protocol, joinRequest);
      emit({ event: 'join_held', sid: sess.sid });
    } else if (config.send_join) {
      completeJoin(sess, ws, singlePc, protocol, joinRequest);
    }
  }
  lastSession = sess;
  // Requests are handled one after another, as the server does.
  let chain = Promise.resolve();
  ws.on('message', (data, isBinary) => {
    if (!isBinary) { emit({ event: 'error', where: 'frame', message: 'text frame' }); return; }
    let req;
    try { req = SignalRequest.toObject(SignalRequest.decode(data), toObjectOptions); } catch (e) {
      emit({ event: 'error', where: 'decode', message: String(e) }); return;
    }
    chain = chain.then(() => onRequest(sess, req)).catch((e) => emit({ event: 'error', where: 'request', message: String(e) }));
  });
  ws.on('close', (code) => {
    emit({ event: 'ws_closed', code });
    if (sess.ws === ws) sess.ws = null;
  });
}

const handler = (req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname.endsWith('/settings/regions')) {
    emit({ event: 'regions_request' });
    const { token } = bearer(req, url);
    if (token !== config.token) { res.writeHead(401); res.end('invalid authorization token'); return; }
    if (config.regions_status !== 200) { res.writeHead(config.regions_status); res.end('unavailable'); return; }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': `max-age=${config.regions_max_age}` });
    res.end(JSON.stringify({ regions: config.regions.map((r) => ({ region: r.region, url: r.url,
      ...(r.distance ? { distance: String(r.distance) } : {}) })) }));
    return;
  }
  res.writeHead(404);
  res.end();
};
// --tls CERT KEY serves wss/https instead of ws/http.
const server = tls ? https.createServer(tls, handler) : http.createServer(handler);

server.on('upgrade', (req, socket, head) => {
  // The server gives up its own listeners with the upgrade: a client that
  // resets the connection (a connect cancelled after a refusal) must not
  // end the whole SFU with an unhandled 'error'.
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://localhost');
  const p = url.pathname;
  const v1 = p === '/rtc/v1';
  if (!(p === '/rtc' || (v1 && config.v1))) { refuse(socket, 404, '404 page not found'); return; }
  const auth = bearer(req, url);
  if (auth.token !== config.token) { refuse(socket, 401, 'invalid authorization token'); return; }
  if (config.refuse_status) { refuse(socket, config.refuse_status, config.refuse_body); return; }
  if (config.refuse_next > 0) { config.refuse_next--; refuse(socket, config.refuse_next_status, 'not now'); return; }
  let joinRequest = null;
  if (url.searchParams.has('join_request')) {
    try { joinRequest = decodeJoinRequest(url.searchParams.get('join_request')); } catch (e) {
      refuse(socket, 400, 'cannot unmarshal join request'); return;
    }
  } else if (v1) { refuse(socket, 400, 'join_request is required'); return; }
  const query = {};
  for (const [k, v] of url.searchParams) if (k !== 'access_token' && k !== 'join_request') query[k] = v;
  const reconnect = joinRequest ? !!joinRequest.reconnect : (query.reconnect === '1' || query.reconnect === 'true');
  const protocol = joinRequest ? ((joinRequest.client_info || {}).protocol || 0) : Number(query.protocol || 0);
  const summary = joinRequest ? { ...joinRequest } : null;
  if (summary && summary.publisher_offer) summary.publisher_offer = { type: summary.publisher_offer.type, has_sdp: !!summary.publisher_offer.sdp };
  emit({ event: 'connect', path: p, auth: auth.via, reconnect, query, join_request: summary });
  // Whether the upgrade went through: ws answers it at once, or drops a
  // socket it finds closed.
  let upgraded = false;
  const upgrade = () => {
    wss.handleUpgrade(req, socket, head, (ws) => {
      upgraded = true;
      onConnection(ws, { singlePc: !!joinRequest, reconnect, joinRequest, protocol });
    });
    return upgraded;
  };
  if (config.hold_upgrade) {
    heldUpgrades.push(upgrade);
    emit({ event: 'upgrade_held', path: p, reconnect });
  } else if (config.upgrade_delay_ms > 0) setTimeout(() => { if (!socket.destroyed) upgrade(); }, config.upgrade_delay_ms);
  else upgrade();
});

function command(cmd) {
  const sess = lastSession;
  switch (cmd.cmd) {
    case 'set': { const c = { ...cmd }; delete c.cmd; Object.assign(config, c); break; }
    case 'send': if (sess) send(sess, cmd.response); break;
    case 'participant_update': if (sess) send(sess, { update: { participants: cmd.participants || [] } }); break;
    case 'flood': if (sess) floodFor(sess.identity, cmd); break;
    case 'next_sound': if (sess) soundWanted.add(sess.identity); break;
    case 'silence': {
      const last = sess ? lastSound.get(sess.identity) : undefined;
      emit({ event: 'silence', ms: last === undefined ? null : Date.now() - last });
      break;
    }
    case 'leave': if (sess) send(sess, { leave: { reason: cmd.reason || 0, action: cmd.action || 0, can_reconnect: (cmd.action || 0) !== 0 } }); break;
    case 'drop': if (sess && sess.ws) sess.ws._socket.destroy(); break;
    case 'release_join': {
      // A client that went away meanwhile gets nothing; the event says so.
      const held = sess && sess.heldJoin;
      if (sess) sess.heldJoin = null;
      const open = !!(held && sess.ws && sess.ws.readyState === 1);
      emit({ event: 'join_released', delivered: open });
      if (open) held();
      break;
    }
    case 'release_upgrade': {
      // A client that has closed its socket meanwhile may still look
      // connected here (its FIN not read yet): the upgrade then goes out
      // into a dead socket, as it would from a real server.
      const held = heldUpgrades;
      heldUpgrades = [];
      for (const upgrade of held) emit({ event: 'upgrade_released', upgraded: upgrade() });
      break;
    }
    case 'close': if (sess && sess.ws) sess.ws.close(cmd.code || 1000); break;
    case 'close_data_channel': {
      const dc = sess && sess.pub && sess.pub.clientChannels && sess.pub.clientChannels.get(cmd.label);
      if (!dc) { emit({ event: 'error', where: 'command', message: 'no client data channel ' + cmd.label }); return; }
      dc.close();
      break;
    }
    case 'send_data': sendData(sess, cmd); break;
    case 'close_publisher': if (sess && sess.pub) { sess.pub.close(); sess.pub = null; } break;
    case 'close_subscriber': if (sess && sess.sub) { sess.sub.close(); sess.sub = null; } break;
    case 'stats': stats(sess).then((tracks) => {
      emit({ event: 'stats', tracks });
      emit({ event: 'done', cmd: cmd.cmd });
    }); return;
    case 'quit': shutdown(); return;
    default:
      if (remote.command(sess, cmd)) return;  // reports its own done or error
      emit({ event: 'error', where: 'command', message: 'unknown command ' + cmd.cmd }); return;
  }
  emit({ event: 'done', cmd: cmd.cmd });
}

// RTP packets received so far on each audio or video section of the
// publisher connection: its mid, kind, the track id the client announced.
async function stats(sess) {
  const out = [];
  if (!sess || !sess.pub) return out;
  try {
    const report = await sess.pub.getStats();
    report.forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      out.push({ mid: r.mid, kind: r.kind, id: r.trackIdentifier, packets: r.packetsReceived || 0 });
    });
  } catch (e) { emit({ event: 'error', where: 'stats', message: String(e) }); }
  return out;
}

function shutdown() {
  for (const s of sessions.values()) { closeSession(s); if (s.ws) s.ws.terminate(); }
  server.close();
  process.exit(0);
}

// The test that started us may go away first; that ends us quietly.
process.stdout.on('error', () => process.exit(0));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  try { command(JSON.parse(line)); } catch (e) { emit({ event: 'error', where: 'command', message: String(e) }); }
});
process.stdin.on('end', shutdown);
process.on('SIGTERM', shutdown);

server.listen(0, '127.0.0.1', () => emit({ event: 'listening', port: server.address().port }));
