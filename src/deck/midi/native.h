#pragma once

// The MIDI systems reached directly, where RtMidi falls short: JACK inputs
// (RtMidi's hold back every message after a system exclusive message left
// open until some F7 arrives), and watches on both systems' ports, which
// RtMidi does not offer.
//
// Threads: clients and watches are made on MidiState's command and watching
// threads; an input's receiver and a watch's note of a change run on threads
// of their own (named below). JACK's process-wide steps take jack_client_lock().

#include <memory>
#include <mutex>

#include "core/result.h"
#include "deck/midi/backend.h"

namespace lorvane::deck::midi {

// JACK's client library keeps process-wide state while a client is opened,
// activated, deactivated or closed (two clients activated at once by two
// threads can wait for ever or crash): whoever does one of these in this
// process, through JACK directly or through RtMidi, holds this lock.
std::mutex& jack_client_lock();

// Whether a JACK server answers, without starting one; "JACK server not
// running" when none does.
lorvane::Status jack_server_runs();

// An input client on JACK: it lists the MIDI ports that send, by their full
// names ("client:port"), and connects one to a port "lorvane-in" of a JACK
// client "Lorvane". Its input hands each JACK MIDI event to the receiver on a
// thread of its own, "lorvane-midi-rx", never on JACK's process thread.
lorvane::Result<std::unique_ptr<InputClient>> jack_input_client();

// A watch through a JACK client's port registration callback; a server that
// shuts down counts as a change too, and the watch is then no longer alive.
lorvane::Result<std::unique_ptr<Watch>> jack_watch(Changed changed);

// Whether the ALSA sequencer can be opened; why not, in words, otherwise.
lorvane::Status alsa_sequencer_opens();

// A watch on the sequencer's announcements of ports that start, end or
// change, read on a thread of its own, "lorvane-midi-wt".
lorvane::Result<std::unique_ptr<Watch>> alsa_watch(Changed changed);

}  // namespace lorvane::deck::midi
