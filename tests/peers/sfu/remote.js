// Other participants and data for the test SFU (see docs/test-sfu.md):
// remote participants that publish a tone on the subscriber connection,
// unpublish it or leave; the data packets the client sends, decoded and
// optionally echoed back on the subscriber connection; and a
// report comparing the client's SyncState with what the SFU holds.
//
// sfu.js owns the sessions and the signalling; it calls the hooks below.
'use strict';

module.exports = function remoteParticipants(sfu) {
  const { root, emit, send, webrtc, newParticipantSid, newTrackSid, renameRemote, toObjectOptions } = sfu;
  const DataPacket = root.lookupType('livekit.DataPacket');
  const LIMIT_MS = 10000;

  // Per session: participants by identity, tracks by sid, the SDP texts
  // exchanged last, and the echo setting.
  function state(sess) {
    if (!sess.others) {
      // names: every track ever sent, so a removed one keeps its msid.
      sess.others = { participants: new Map(), tracks: new Map(), names: [], echo: null, chain: Promise.resolve() };
    }
    return sess.others;
  }

  function delay(ms) { return new Promise((r) => setTimeout(r, ms)); }

  async function waitUntil(pred, what) {
    const until = Date.now() + LIMIT_MS;
    while (!pred()) {
      if (Date.now() > until) throw new Error(what + ' within ' + LIMIT_MS + ' ms');
      await delay(10);
    }
  }

  // ---- participants and their tone tracks ----

  function toneTrack(frequency) {
    const { RTCAudioSource } = webrtc().nonstandard;
    const source = new RTCAudioSource();
    const track = source.createTrack();
    const rate = 48000, frames = 480;
    let phase = 0;
    const timer = setInterval(() => {
      const samples = new Int16Array(frames);
      for (let i = 0; i < frames; i++) {
        samples[i] = Math.round(Math.sin(phase) * 8000);
        phase += (2 * Math.PI * frequency) / rate;
      }
      source.onData({ samples, sampleRate: rate, bitsPerSample: 16, channelCount: 1, numberOfFrames: frames });
    }, 10);
    return { track, stop() { clearInterval(timer); track.stop(); } };
  }

  function participantInfo(p, state) {
    return {
      sid: p.sid, identity: p.identity, name: p.name, state, metadata: p.metadata,
      permission: { can_subscribe: true, can_publish: true, can_publish_data: true },
      tracks: [...p.tracks.values()].map((t) => t.info),
    };
  }

  function sendUpdate(sess, p, stateValue) {
    send(sess, { update: { participants: [participantInfo(p, stateValue)] } });
    emit({ event: 'participant_update_sent', identity: p.identity, sid: p.sid, state: stateValue,
           tracks: [...p.tracks.keys()] });
  }

  // The SFU's tracks are named in the SDP as a LiveKit server names them:
  // msid "<participant sid>|<track sid> <track sid>".
  function renameTracks(sess, sdp) {
    let out = renameRemote(sess, sdp);
    for (const t of state(sess).names) {
      out = out.split(t.webrtcId).join(t.sid);
      out = out.replace(new RegExp('msid:\\S+ ' + t.sid + '(\\r?\\n)', 'g'), 'msid:' + t.stream + ' ' + t.sid + '$1');
    }
    return out;
  }

  // A new subscriber offer once the previous exchange is complete; resolves
  // when the client's answer has been applied.
  async function renegotiate(sess) {
    const pc = sess.sub;
    await waitUntil(() => pc.signalingState === 'stable', 'no subscriber answer');
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const sdp = renameTracks(sess, pc.localDescription.sdp);
    send(sess, { offer: { type: 'offer', sdp, id: ++sess.offerId } });
    await waitUntil(() => pc.signalingState === 'stable', 'no subscriber answer');
  }

  async function publish(sess, cmd) {
    if (!sess.sub) throw new Error('remote_publish needs a subscriber connection (two peer connections)');
    const others = state(sess);
    const identity = cmd.identity || 'remote';
    let p = others.participants.get(identity);
    if (!p) {
      p = { identity, sid: cmd.sid || newParticipantSid(), name: cmd.name || identity, metadata: cmd.metadata || '',
            tracks: new Map() };
      others.participants.set(identity, p);
    }
    const sid = cmd.track_sid || newTrackSid();
    const tone = toneTrack(cmd.frequency || 220);
    const t = { sid, tone, webrtcId: tone.track.id, stream: p.sid + '|' + sid, participant: p,
                info: { sid, type: 0, name: cmd.track_name || 'microphone', source: 2, mime_type: 'audio/opus',
                        muted: !!cmd.muted } };
    t.sender = sess.sub.addTrack(tone.track);
    p.tracks.set(sid, t);
    others.tracks.set(sid, t);
    others.names.push({ webrtcId: t.webrtcId, sid, stream: t.stream });
    const when = cmd.update || 'before';
    if (when === 'before') sendUpdate(sess, p, cmd.state === undefined ? 2 : cmd.state);
    await renegotiate(sess);
    if (when === 'after') {
      if (cmd.update_delay_ms) await delay(cmd.update_delay_ms);
      sendUpdate(sess, p, cmd.state === undefined ? 2 : cmd.state);
    }
    if (when === 'never') p.tracks.delete(sid);  // later updates keep it unknown too
    emit({ event: 'remote_published', identity, participant_sid: p.sid, track_sid: sid, stream: t.stream });
  }

  function dropTrack(sess, t) {
    const others = state(sess);
    try { sess.sub.removeTrack(t.sender); } catch (e) { /* connection already gone */ }
    t.tone.stop();
    others.tracks.delete(t.sid);
    t.participant.tracks.delete(t.sid);
  }

  async function unpublish(sess, cmd) {
    const t = state(sess).tracks.get(cmd.track_sid);
    if (!t) throw new Error('no remote track ' + cmd.track_sid);
    dropTrack(sess, t);
    sendUpdate(sess, t.participant, 2);
    await renegotiate(sess);
  }

  async function leave(sess, cmd) {
    const others = state(sess);
    const p = others.participants.get(cmd.identity || 'remote');
    if (!p) throw new Error('no remote participant ' + cmd.identity);
    const had = p.tracks.size > 0;
    for (const t of [...others.tracks.values()]) if (t.participant === p) dropTrack(sess, t);
    others.participants.delete(p.identity);
    sendUpdate(sess, p, 3);
    if (had) await renegotiate(sess);
  }

  // ---- data ----

  function sendOnSubscriber(sess, label, bytes) {
    const dc = sess.serverChannels && sess.serverChannels.get(label);
    if (!dc || dc.readyState !== 'open') throw new Error('subscriber channel ' + label + ' is not open');
    dc.send(bytes);
  }

  // A packet the client sent on one of its publisher channels.
  function onClientData(sess, target, label, data) {
    if (target !== 'publisher' || (label !== '_reliable' && label !== '_lossy') || typeof data === 'string') return;
    const bytes = Buffer.from(data);
    let packet;
    try {
      packet = DataPacket.toObject(DataPacket.decode(bytes), toObjectOptions);
    } catch (e) {
      emit({ event: 'error', where: 'data_packet', message: String(e) });
      return;
    }
    emit({ event: 'data_packet', label, packet });
    const echo = state(sess).echo;
    if (!echo) return;
    // Stamped with its sender, as a server forwards it: the client's own
    // identity and sid unless the command named others.
    const msg = DataPacket.decode(bytes);
    msg.participant_identity = echo.identity !== undefined ? echo.identity : sess.identity;
    msg.participant_sid = echo.sid !== undefined ? echo.sid : sess.sid;
    const out = Buffer.from(DataPacket.encode(msg).finish());
    try { sendOnSubscriber(sess, label, out); emit({ event: 'echoed', label, bytes: out.length }); } catch (e) {
      emit({ event: 'error', where: 'echo_data', message: String(e) });
    }
  }

  // ---- SyncState against what the SFU holds ----

  function channelInfo(dc, target) { return { label: dc.label, id: dc.id, target }; }

  function sfuChannels(sess) {
    const out = [];
    if (sess.pub && sess.pub.clientChannels) {
      for (const dc of sess.pub.clientChannels.values()) if (dc.readyState === 'open') out.push(channelInfo(dc, 0));
    }
    if (sess.serverChannels) {
      for (const dc of sess.serverChannels.values()) if (dc.readyState === 'open') out.push(channelInfo(dc, 1));
    }
    return out;
  }

  const key = (c) => `${c.target || 0}/${c.label}/${c.id || 0}`;

  // A WebRTC stack adds candidates and its own message-size limit to its
  // description after the text went out; neither changes the negotiation.
  function sameDescription(a, b) {
    if (typeof a !== 'string' || typeof b !== 'string') return false;
    const norm = (sdp) => sdp.split(/\r?\n/).filter((l) => l && !l.startsWith('a=candidate') &&
      !l.startsWith('a=end-of-candidates') && !l.startsWith('a=max-message-size')).join('\n');
    return norm(a) === norm(b);
  }

  function reportSync(sess, body) {
    // Two connections: the subscriber's answer is the client's, its offer ours;
    // one connection: the client offered on the publisher and we answered.
    const single = !!sess.singlePc;
    const sent = sess.sdp || {};
    const expectAnswer = single ? sent.publisherAnswer : sent.subscriberAnswer;
    const expectOffer = single ? sent.publisherOffer : sent.subscriberOffer;
    const answer = body.answer || null, offer = body.offer || null;
    const client = (body.data_channels || []).map((c) => ({ label: c.label, id: c.id || 0, target: c.target || 0 }));
    const ours = sfuChannels(sess);
    const clientKeys = client.map(key).sort(), ourKeys = ours.map(key).sort();
    emit({
      event: 'sync_state',
      answer_type: answer ? answer.type : null,
      offer_type: offer ? offer.type : null,
      answer_matches: !!answer && sameDescription(answer.sdp, expectAnswer),
      offer_matches: !!offer && sameDescription(offer.sdp, expectOffer),
      data_channels: client,
      sfu_data_channels: ours,
      data_channels_match: JSON.stringify(clientKeys) === JSON.stringify(ourKeys),
      subscription: body.subscription || {},
      publish_tracks: (body.publish_tracks || []).map((t) => ({ cid: t.cid, sid: (t.track || {}).sid })),
      receive_states: body.datachannel_receive_states || [],
      publish_data_tracks: body.publish_data_tracks || [],
    });
  }

  // ---- hooks ----

  function onSend(sess, response) {
    sess.sdp = sess.sdp || {};
    if (response.offer) sess.sdp.subscriberOffer = response.offer.sdp;
    if (response.answer) sess.sdp.publisherAnswer = response.answer.sdp;
  }

  function onRequest(sess, kind, body) {
    sess.sdp = sess.sdp || {};
    if (kind === 'answer') sess.sdp.subscriberAnswer = body.sdp;
    if (kind === 'offer') sess.sdp.publisherOffer = body.sdp;
    if (kind === 'sync_state') reportSync(sess, body);
  }

  function run(sess, cmd, work) {
    const others = state(sess);
    // One command at a time per session: each waits for its own negotiation.
    others.chain = others.chain.then(() => work(sess, cmd))
      .then(() => emit({ event: 'done', cmd: cmd.cmd }))
      .catch((e) => emit({ event: 'error', where: cmd.cmd, message: String(e && e.message ? e.message : e) }));
  }

  // True when the command is one of ours.
  function command(sess, cmd) {
    const fail = (message) => emit({ event: 'error', where: cmd.cmd, message });
    switch (cmd.cmd) {
      case 'remote_publish': if (sess) run(sess, cmd, publish); else fail('no session'); return true;
      case 'remote_unpublish': if (sess) run(sess, cmd, unpublish); else fail('no session'); return true;
      case 'remote_leave': if (sess) run(sess, cmd, leave); else fail('no session'); return true;
      case 'echo_data':
        if (!sess) { fail('no session'); return true; }
        state(sess).echo = cmd.enabled === false ? null : { identity: cmd.identity, sid: cmd.sid };
        emit({ event: 'done', cmd: cmd.cmd });
        return true;
      default:
        return false;
    }
  }

  function close(sess) {
    if (!sess.others) return;
    for (const t of sess.others.tracks.values()) t.tone.stop();
    sess.others.tracks.clear();
    sess.others.participants.clear();
  }

  return { command, onSend, onRequest, onClientData, close };
};
