#include "services/agentapp/agentapp.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <utility>

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/codexcli/codexcli.h"
#include "desktop/sessionstore/session_store.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/dir_entries.h"
#include "services/agentapp/runtime_bridge.h"
#include "services/agentapp/stored_session.h"

namespace veltrix::agentapp {
namespace {

// A new session's folder, cleaned, when it is an existing folder; else the
// failure the agent's start would give, so that a bad folder is refused when
// the session is created rather than at its first input.
Result<std::string> checkNewSessionFolder(const std::string& folder) {
  const std::string dir = fs::Clean(folder);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return Fail(Error::Wrap("invalid working dir " + dir,
                            Error("stat " + dir + ": " + syserr::Text(err), ErrorKind::kInvalidInput)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("working dir is not a directory: " + dir, ErrorKind::kInvalidInput);
  return dir;
}

using Store = sessionstore::sessionStore<storedSession>;
using File = Store::File;

const sessionstore::sessionStoreNames kAgentStoreNames{"agent_sessions.json", "agent"};

constexpr std::string_view kNotFound = "agent session not found";
constexpr std::string_view kNotRunning = "agent session is not running";
constexpr std::string_view kNotPending = "permission request is no longer pending";
constexpr std::string_view kTurnFailedError = "the agent could not finish this turn";
constexpr std::string_view kAgentEndedError = "the agent ended before finishing the turn";
// Event payload buffers kept for reuse (events may be built on several
// threads at once).
constexpr size_t kSpareBuffers = 2;
// A buffer grown past this for one event is let go rather than kept.
constexpr size_t kKeptBuffer = size_t{8} << 20;

// The heap gets huge pages once the sessions' buffers are large (see
// src/app/allocator.cpp): at a reply of this many messages, or an event of
// this many bytes.
constexpr size_t kLargeSession = 10000;
constexpr size_t kLargeEvent = size_t{4} << 20;

}  // namespace
}  // namespace veltrix::agentapp

// Defined by the programs' allocator (src/app/allocator.cpp), else absent.
extern "C" void veltrix_allocator_large_buffers() __attribute__((weak));

namespace veltrix::agentapp {
namespace {

void largeBuffers() {
  if (veltrix_allocator_large_buffers != nullptr) veltrix_allocator_large_buffers();
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

storedSession* findSession(File& file, const std::string& id) {
  for (storedSession& s : file.sessions) {
    if (s.head.ID == id) return &s;
  }
  return nullptr;
}

const storedSession* findSession(const File& file, const std::string& id) {
  for (const storedSession& s : file.sessions) {
    if (s.head.ID == id) return &s;
  }
  return nullptr;
}

std::string defaultFindCommand(std::string_view runtime) {
  return runtime == remote::kRuntimeCodex ? codexcli::FindPath() : claudecli::FindPath();
}

// A JSON object with at least one member as canonical text, else "".
std::string nonEmptyObjectText(std::string_view text) {
  if (strings::TrimSpace(text).empty()) return "";
  auto parsed = gojson::Parse(text);
  if (!parsed || !parsed->is_object() || parsed->empty()) return "";
  return gojson::Marshal(gojson::NumbersAsDoubles(*parsed));
}

}  // namespace

// ---- live entries ----

// What the message sink of one live agent needs (the sink holds it; the
// runtime is not in here, so the sink never keeps its own runtime alive).
struct liveCore {
  base::Mutex parserMu;  // one line at a time through the parser
  std::unique_ptr<DisplayMessages> parser PT_GUARDED_BY(parserMu);

  base::Mutex timerMu;
  uint64_t timerID GUARDED_BY(timerMu) = 0;
  bool timerArmed GUARDED_BY(timerMu) = false;
  bool closed GUARDED_BY(timerMu) = false;

  // Set when the runtime reported "stopped" (also during its start).
  std::atomic<bool> stopped{false};

  // Turns the runtime announced, and how many are open ("turn-start"
  // without its "turn-end" yet; a prompt sent during a turn is queued by the
  // agent and opens a second one): an input the runtime answers itself
  // announces none.
  std::atomic<uint64_t> turnStarts{0};
  std::atomic<int> openTurns{0};
  // Set before the service itself stops the agent (not an error then).
  std::atomic<bool> stopRequested{false};

  // Outstanding permission requests in arrival order; the first is the one
  // the session shows. Changed only inside store changes (store lock first).
  base::Mutex permMu;
  std::deque<PermissionRequestDTO> permissions GUARDED_BY(permMu);
};
using CorePtr = std::shared_ptr<liveCore>;

// One live agent process of one session.
struct liveSession {
  std::unique_ptr<AgentRuntime> runtime;
  CorePtr core = std::make_shared<liveCore>();
};
using LivePtr = std::shared_ptr<liveSession>;

struct Service::state : std::enable_shared_from_this<Service::state> {
  explicit state(Options o)
      : options(std::move(o)),
        store(options.StorePath, kAgentStoreNames,
              options.CoalesceDelay.count() >= 0 ? sessionstore::Mode::kJournaled : sessionstore::Mode::kDirect),
        timers(options.TimerClock != nullptr ? *options.TimerClock : task::Clock::Real()) {}

  Options options;
  Store store;
  // Idle stops, coalesced writes and the release of ended runtimes.
  task::Timers timers;

  mutable base::Mutex mu;
  std::map<std::string, LivePtr> live GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<base::Mutex>> startGuards GUARDED_BY(mu);

  // Change counter of the store (inside store changes).
  std::atomic<uint64_t> changeSeq{0};

  // What the next event of each session carries: the messages from the
  // first one changed since the last event (the fields always), on top of
  // the state that event carried. Changed inside store changes (the store's
  // lock first).
  struct eventState {
    uint64_t seq = 0;     // events of the session so far
    gotime::Time since;   // UpdatedAt of the state the change starts from
    size_t from = SIZE_MAX;
  };
  base::Mutex evMu;
  std::map<std::string, eventState> events GUARDED_BY(evMu);

  // Events leave in the order they were made (under the store's lock), each
  // once its payload is encoded (without the lock).
  struct eventSlot {
    std::string payload;
    bool ready = false;
    bool drop = false;
  };
  using SlotPtr = std::shared_ptr<eventSlot>;
  base::Mutex emitMu ACQUIRED_BEFORE(queueMu);  // one sender at a time, so the order holds
  base::Mutex queueMu;
  std::deque<SlotPtr> queue GUARDED_BY(queueMu);

  // Sessions whose streamed changes wait for their event, with the newest
  // such change of each.
  base::Mutex pendMu;
  std::map<std::string, uint64_t> pendingEvents GUARDED_BY(pendMu);
  bool flushScheduled GUARDED_BY(pendMu) = false;
  // Room for event payloads, kept from event to event: the text of a long
  // session is megabytes, and fresh room for each event would be paged in
  // (and given back) every time.
  base::Mutex bufMu;
  std::vector<std::string> spareBufs GUARDED_BY(bufMu);

  std::atomic<bool> closing{false};

  gotime::Time now() const { return options.Now ? options.Now() : gotime::NowUTC(); }

  std::string takeBuffer() {
    std::string out;
    {
      base::MutexLock lock(bufMu);
      if (spareBufs.empty()) return out;
      out = std::move(spareBufs.back());
      spareBufs.pop_back();
    }
    out.clear();
    return out;
  }
  void giveBuffer(std::string buf) {
    // A buffer grown for an unusually long change is let go.
    if (buf.capacity() == 0 || buf.capacity() > kKeptBuffer) return;
    base::MutexLock lock(bufMu);
    if (spareBufs.size() < kSpareBuffers) spareBufs.push_back(std::move(buf));
  }
  std::chrono::milliseconds idle() const {
    return options.IdleTimeout.count() > 0 ? options.IdleTimeout : kIdleTimeout;
  }
  bool coalescing() const { return options.CoalesceDelay.count() >= 0; }
  std::chrono::milliseconds coalesceDelay() const {
    return options.CoalesceDelay.count() > 0 ? options.CoalesceDelay : kCoalesceDelay;
  }

  // ---- live table ----
  LivePtr getLive(const std::string& id) const {
    base::MutexLock lock(mu);
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }
  // Removes the entry of `id` only when it is the one of `core`.
  void removeLive(const std::string& id, const CorePtr& core) {
    LivePtr removed;
    {
      base::MutexLock lock(mu);
      auto it = live.find(id);
      if (it != live.end() && it->second->core == core) {
        removed = std::move(it->second);
        live.erase(it);
      }
    }
    retire(std::move(removed));
  }
  // Lets a removed entry go on another task: the caller may be the
  // runtime's own reader or waiter, which must not end its runtime (its end
  // waits for that very task). The entry is moved into the task, so the
  // caller holds no reference the task could leave it as the last one.
  void retire(LivePtr entry) {
    if (!entry) return;
    timers.PostDelayed(task::Duration::zero(), [entry = std::move(entry)]() mutable { entry.reset(); });
  }
  std::shared_ptr<base::Mutex> startGuard(const std::string& id) {
    base::MutexLock lock(mu);
    auto& g = startGuards[id];
    if (!g) g = std::make_shared<base::Mutex>();
    return g;
  }

  // ---- idle timer ----
  void refreshActivity(const std::string& id, const CorePtr& core) {
    if (!core) return;
    base::MutexLock lock(core->timerMu);
    if (core->closed) return;
    if (core->timerArmed && timers.Reschedule(core->timerID, idle())) return;
    std::weak_ptr<state> weak = weak_from_this();
    std::weak_ptr<liveCore> weakCore = core;
    core->timerID = timers.PostDelayed(idle(), [weak, weakCore, id] {
      auto st = weak.lock();
      auto c = weakCore.lock();
      if (st && c) st->handleIdleTimeout(id, c);
    });
    core->timerArmed = true;
  }
  void closeTimer(const CorePtr& core) {
    if (!core) return;
    base::MutexLock lock(core->timerMu);
    core->closed = true;
    if (core->timerArmed) timers.Cancel(core->timerID);
    core->timerArmed = false;
  }
  void handleIdleTimeout(const std::string& id, const CorePtr& core) {
    if (closing) return;
    LivePtr entry = getLive(id);
    if (!entry || entry->core != core) return;  // a timer of an entry since replaced or removed
    closeTimer(core);
    core->stopRequested = true;
    entry->runtime->StopWithReason(kStopReasonIdleTimeout);
    removeLive(id, core);
    retire(std::move(entry));
    clearPermissions(core);
    auto s = mutate(
        id,
        [](storedSession& ss) {
          SessionDTO& s = ss.head;
          s.Running = false;
          s.Thinking = false;
          s.PendingTurn = false;
          s.PendingPermission.reset();
          s.LastError = std::string(kIdleTimeoutError);
        },
        fromAgent());
    if (s) send(*s);
  }

  static void clearPermissions(const CorePtr& core) {
    if (!core) return;
    base::MutexLock lock(core->permMu);
    core->permissions.clear();
  }

  // ---- events ----

  // An event as made under the store's lock: what it carries, encoded
  // later without the lock into its place in the queue.
  struct eventJob {
    sessionCopy change;
    std::string meta;  // the "change" member
    SlotPtr slot;
  };

  // Notes what a store change did to the messages of `ss` (under the
  // store's lock): the next event carries them. `before` is the session's
  // UpdatedAt before the change.
  void noteChange(const storedSession& ss, const gotime::Time& before) {
    const size_t from = ss.messages.takeChanged(messageList::kEvent);
    base::MutexLock lock(evMu);
    auto [it, fresh] = events.try_emplace(ss.head.ID);
    if (fresh) it->second.since = before;
    it->second.from = std::min(it->second.from, from);
  }

  // The event of `ss` as it is now (under the store's lock): its fields,
  // normalised, and the messages changed since the session's last event,
  // with what the page needs to apply them (see agentapp.h).
  eventJob makeEvent(const storedSession& ss) {
    noteChange(ss, ss.head.UpdatedAt);
    eventJob job;
    {
      base::MutexLock lock(evMu);
      eventState& e = events[ss.head.ID];
      const size_t total = ss.messages.size();
      const size_t from = std::min(e.from, total);
      job.change.head = ss.head;
      normalizeSessionInPlace(job.change.head);
      job.change.from = from;
      job.change.messages = ss.messages.share(from);
      job.meta = fmt::format(",\"change\":{{\"seq\":{},\"from\":{},\"total\":{},\"since\":\"{}\"}}", ++e.seq, from,
                             total, gotime::FormatRFC3339Nano(e.since));
      e.since = ss.head.UpdatedAt;
      e.from = total;
    }
    {
      // This event carries every streamed change made so far.
      base::MutexLock lock(pendMu);
      pendingEvents.erase(ss.head.ID);
    }
    job.slot = std::make_shared<eventSlot>();
    base::MutexLock lock(queueMu);
    queue.push_back(job.slot);
    return job;
  }

  void forget(const std::string& id) {
    {
      base::MutexLock lock(pendMu);
      pendingEvents.erase(id);
    }
    base::MutexLock lock(evMu);
    events.erase(id);
  }

  // A fresh start for every session's events: the files were read again
  // (another writer changed them), so the next event of each carries its
  // whole message list.
  void resetEvents() {
    base::MutexLock lock(evMu);
    for (auto& [id, e] : events) {
      e.from = 0;
      e.since = gotime::Time{};
    }
  }

  // Encodes the event (without the store's lock) and sends what is ready.
  void send(eventJob& job) {
    std::string payload = takeBuffer();
    job.change.appendCompact(payload, job.meta);
    job.change = sessionCopy{};
    if (payload.size() >= kLargeEvent) largeBuffers();
    {
      base::MutexLock lock(queueMu);
      job.slot->payload = std::move(payload);
      job.slot->ready = true;
    }
    job.slot.reset();
    sendReady();
  }
  // An event that will not go (its change failed): the ones after it may.
  // What the store holds of the session is what it held before: its next
  // event carries it whole.
  void drop(eventJob& job) {
    if (!job.slot) return;
    {
      base::MutexLock lock(evMu);
      if (auto it = events.find(job.change.head.ID); it != events.end()) {
        it->second.from = 0;
        it->second.since = gotime::Time{};
      }
    }
    {
      base::MutexLock lock(queueMu);
      job.slot->drop = job.slot->ready = true;
    }
    job.slot.reset();
    sendReady();
  }
  void sendReady() {
    // The check and the post are one step for the whole queue: an older
    // state never follows a newer one. Emit only posts to the main loop, so
    // this never blocks.
    base::MutexLock emitLock(emitMu);
    for (;;) {
      SlotPtr slot;
      {
        base::MutexLock lock(queueMu);
        if (queue.empty() || !queue.front()->ready) return;
        slot = std::move(queue.front());
        queue.pop_front();
      }
      if (!slot->drop && !closing && options.App.Context && options.App.Emit) {
        if (appctx::ContextPtr ctx = options.App.Context()) {
          options.App.Emit(ctx, std::string(kSessionUpdatedEvent), slot->payload);
        }
      }
      giveBuffer(std::move(slot->payload));
    }
  }

  // ---- store changes ----
  // What a change gives back.
  struct snapshot {
    std::optional<eventJob> event;
    std::optional<sessionCopy> session;  // filled for the page's calls only
  };
  using SessionChange = std::function<void(storedSession&)>;

  // What a change gives back and when it is written.
  struct mutateHow {
    bool event = true;  // the event of the change
    bool dto = false;   // the changed session
    // The agent's own changes are announced at once and written soon
    // without the output reader waiting; the user's are written first.
    Store::Write write = Store::Write::kWait;
  };
  static mutateHow fromAgent() { return {.write = Store::Write::kSoon}; }

  // One change of one stored session: find, normalise, change, stamp,
  // write back. The result carries what `how` asks for. The change may run
  // again when another writer replaced the file (the store applies it
  // again to what that writer left), so it captures by value.
  Result<snapshot> mutate(const std::string& id, SessionChange change) {
    return mutate(id, std::move(change), mutateHow{});
  }
  Result<snapshot> mutate(const std::string& id, SessionChange change, mutateHow how) {
    auto out = std::make_shared<snapshot>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto r = store.update(
        [this, id, change = std::move(change), out, first, how](File& file) -> Result<void> {
          storedSession* s = findSession(file, id);
          if (s == nullptr) return Fail(std::string(kNotFound));
          normalizeSessionInPlace(s->head);
          const gotime::Time before = s->head.UpdatedAt;
          change(*s);
          s->head.UpdatedAt = now();
          ++changeSeq;
          noteChange(*s, before);
          if (first->exchange(false)) {
            if (how.event) out->event = makeEvent(*s);
            if (how.dto) out->session = s->copy(0);
          }
          return {};
        },
        how.write);
    if (!r) {
      if (out->event) drop(*out->event);
      return tl::unexpected<Error>(r.error());
    }
    return std::move(*out);
  }

  // The same for streamed output: applied now, written and announced
  // within the coalescing delay.
  void mutateDeferred(const std::string& id, SessionChange change) {
    // The store keeps the change to apply again, so what it reports back
    // outlives this call.
    auto seq = std::make_shared<std::atomic<uint64_t>>(0);
    auto r = store.update(
        [this, id, change = std::move(change), seq](File& file) -> Result<void> {
          storedSession* s = findSession(file, id);
          if (s == nullptr) return Fail(std::string(kNotFound));
          normalizeSessionInPlace(s->head);
          const gotime::Time before = s->head.UpdatedAt;
          change(*s);
          s->head.UpdatedAt = now();
          seq->store(++changeSeq);
          noteChange(*s, before);
          return {};
        },
        Store::Write::kDefer);
    if (!r) return;
    bool schedule = false;
    {
      base::MutexLock lock(pendMu);
      uint64_t& newest = pendingEvents[id];
      newest = std::max(newest, seq->load());
      if (!flushScheduled) flushScheduled = schedule = true;
    }
    if (schedule) {
      std::weak_ptr<state> weak = weak_from_this();
      timers.PostDelayed(coalesceDelay(), [weak] {
        if (auto st = weak.lock()) st->flushPending();
      });
    }
  }

  // The event of session `id` as it is now; none when it is gone.
  void announce(const std::string& id) {
    std::optional<eventJob> job;
    auto r = store.inspect([&](const File& file) {
      const storedSession* s = findSession(file, id);
      if (s != nullptr) job = makeEvent(*s);
    });
    if (r && job) send(*job);
  }

  // Puts the deferred changes into the journal and sends the events they
  // are owed (the journal's sync follows without them waiting for it).
  void flushPending() {
    std::vector<std::string> ids;
    {
      base::MutexLock lock(pendMu);
      for (const auto& [id, seq] : pendingEvents) ids.push_back(id);
      pendingEvents.clear();
      flushScheduled = false;
    }
    (void)store.flushWritten();
    for (const std::string& id : ids) announce(id);
  }

  // The session as stored, its messages shared (normalised when handed
  // out by wholeOf or encodedOf).
  Result<sessionCopy> getSession(const std::string& id) {
    std::optional<sessionCopy> found;
    TRYV(store.inspect([&](const File& file) {
      const storedSession* s = findSession(file, id);
      if (s == nullptr) return;
      found = s->copy(0);
    }));
    if (!found) return Fail(std::string(kNotFound));
    return std::move(*found);
  }
  static SessionDTO wholeOf(sessionCopy c) {
    SessionDTO out = std::move(c.head);
    normalizeSessionInPlace(out);
    out.Messages.reserve(c.messages.size());
    for (const MessagePtr& m : c.messages) out.Messages.push_back(*m);
    return out;
  }
  // The same record as wholeOf's, encoded as its ToJSON() would, without
  // copying the messages.
  static gojson::Encoded encodedOf(sessionCopy c) {
    if (c.messages.size() >= kLargeSession) largeBuffers();
    normalizeSessionInPlace(c.head);
    gojson::Encoded out;
    c.appendCompact(out.text);
    return out;
  }
  // The session's fields as stored, normalised, without its messages
  // (whose number goes to `messageCount`), for callers that need no more.
  Result<SessionDTO> getFields(const std::string& id, size_t* messageCount = nullptr) {
    std::optional<SessionDTO> found;
    TRYV(store.inspect([&](const File& file) {
      const storedSession* s = findSession(file, id);
      if (s == nullptr) return;
      found = s->head;
      normalizeSessionInPlace(*found);
      if (messageCount != nullptr) *messageCount = s->messages.size();
    }));
    if (!found) return Fail(std::string(kNotFound));
    return std::move(*found);
  }
  // The conversations the other stored sessions hold: their ids (Claude
  // Code's session ids) and their runtime session ids (Codex threads).
  std::vector<std::string> takenSessionIDs(const std::string& id) {
    std::vector<std::string> out;
    (void)store.inspect([&](const File& file) {
      for (const storedSession& s : file.sessions) {
        if (s.head.ID == id) continue;
        out.push_back(s.head.ID);
        if (std::string rs = trimmed(s.head.RuntimeSessionID); !rs.empty()) out.push_back(std::move(rs));
      }
    });
    return out;
  }
  void send(snapshot& snap) {
    if (snap.event) send(*snap.event);
  }

  // ---- runtime messages ----
  void handleRemoteMessage(const std::string& id, const CorePtr& entry, const protocol::Message& m);
  Result<LivePtr> ensureLiveSession(const SessionDTO& session);
  void stopLive(const std::string& id);
};

void Service::state::handleRemoteMessage(const std::string& id, const CorePtr& entry, const protocol::Message& m) {
  if (!closing) refreshActivity(id, entry);
  const std::string& type = m.Type;
  SessionChange change;

  if (type == protocol::kTypeText) {
    auto payload = protocol::DecodePayloadAs<protocol::TextPayload>(m.Payload);
    if (!payload) return;
    std::vector<protocol::SessionHistoryMessage> messages;
    {
      base::MutexLock lock(entry->parserMu);
      if (entry->parser) messages = entry->parser->ParseTextPayload(*payload);
    }
    if (messages.empty()) return;
    Clock clock = [this] { return now(); };
    auto apply = [messages = std::move(messages), clock = std::move(clock)](storedSession& ss) {
      for (const auto& hm : messages) upsertRemoteMessage(ss.messages, hm, clock);
    };
    if (coalescing() && !closing) {
      mutateDeferred(id, std::move(apply));
      return;
    }
    change = apply;
  } else if (type == protocol::kTypeError) {
    auto payload = protocol::DecodePayloadAs<protocol::ErrorPayload>(m.Payload);
    if (!payload) return;
    std::string text = trimmed(payload->Message);
    change = [text](storedSession& ss) {
      SessionDTO& s = ss.head; s.LastError = text; };
  } else if (type == protocol::kTypeTurnStart) {
    ++entry->turnStarts;
    const int open = ++entry->openTurns;
    change = [queued = std::max(0, open - 1)](storedSession& ss) {
      SessionDTO& s = ss.head;
      s.Running = true;
      s.Thinking = true;
      s.PendingTurn = true;
      s.QueuedTurns = queued;
    };
  } else if (type == protocol::kTypeTurnEnd) {
    std::string status;
    if (auto payload = protocol::DecodePayloadAs<protocol::TurnEndPayload>(m.Payload)) status = payload->Status;
    // An interrupt ends the queued turns as well.
    int left = status == "cancelled" ? 0 : std::max(0, entry->openTurns.load() - 1);
    entry->openTurns = left;
    const bool more = left > 0;
    // What the turn left open (an interrupted answer) is committed, and its
    // state must not reach the next turn.
    std::vector<protocol::SessionHistoryMessage> open;
    {
      base::MutexLock lock(entry->parserMu);
      if (entry->parser) open = entry->parser->EndTurn();
    }
    Clock clock = [this] { return now(); };
    change = [status, more, queued = std::max(0, left - 1), open = std::move(open), clock = std::move(clock)](storedSession& ss) {
      for (const auto& hm : open) upsertRemoteMessage(ss.messages, hm, clock);
      if (status == "cancelled") cancelOpenToolCalls(ss.messages);
      SessionDTO& s = ss.head;
      s.Thinking = more;
      s.PendingTurn = more;
      s.QueuedTurns = queued;
      // The agent's own error line, when it sent one, says more.
      if (status == "failed" && s.LastError.empty()) s.LastError = std::string(kTurnFailedError);
    };
  } else if (type == protocol::kTypeKeepalive) {
    auto payload = protocol::DecodePayloadAs<protocol::KeepalivePayload>(m.Payload);
    if (!payload) return;
    protocol::KeepalivePayload k = std::move(*payload);
    change = [k](storedSession& ss) {
      SessionDTO& s = ss.head;
      s.Running = true;
      s.Thinking = k.Thinking;
      auto replace = [](std::string& field, const std::string& value) {
        std::string v = trimmed(value);
        if (!v.empty()) field = v;
      };
      replace(s.Model, k.Model);
      replace(s.WorkingDir, k.Cwd);
      replace(s.RuntimeSessionID, k.RuntimeSessionID);
      replace(s.PermissionMode, k.PermissionMode);
      replace(s.SandboxMode, k.SandboxMode);
    };
  } else if (type == protocol::kTypeSessionLifecycle) {
    auto payload = protocol::DecodePayloadAs<protocol::SessionLifecyclePayload>(m.Payload);
    if (!payload || payload->State != "stopped") return;
    entry->stopped = true;
    closeTimer(entry);
    removeLive(id, entry);
    entry->openTurns = 0;
    change = [entry](storedSession& ss) {
      SessionDTO& s = ss.head;
      clearPermissions(entry);
      if (s.PendingTurn && s.LastError.empty() && !entry->stopRequested) s.LastError = std::string(kAgentEndedError);
      s.Running = false;
      s.Thinking = false;
      s.PendingTurn = false;
      s.QueuedTurns = 0;
      s.PendingPermission.reset();
    };
  } else if (type == protocol::kTypePermissionRequest) {
    auto payload = protocol::DecodePayloadAs<protocol::PermissionRequestPayload>(m.Payload);
    if (!payload) return;
    PermissionRequestDTO req;
    req.RequestID = payload->RequestID;
    req.Tool = payload->Tool;
    req.Summary = payload->Summary;
    req.Input = nonEmptyObjectText(payload->Input);
    req.CreatedAt = unixMilliToTime(payload->CreatedAt, [this] { return now(); });
    change = [entry, req](storedSession& ss) {
      SessionDTO& s = ss.head;
      base::MutexLock lock(entry->permMu);
      auto& q = entry->permissions;
      auto same = std::find_if(q.begin(), q.end(), [&](const PermissionRequestDTO& p) {
        return p.RequestID == req.RequestID;
      });
      if (same != q.end()) {
        *same = req;
      } else {
        q.push_back(req);
      }
      s.PendingPermission = q.front();
    };
  } else if (type == protocol::kTypePermissionCleared) {
    std::string requestID;
    if (auto payload = protocol::DecodePayloadAs<protocol::PermissionClearedPayload>(m.Payload)) {
      requestID = payload->RequestID;
    }
    change = [entry, requestID](storedSession& ss) {
      SessionDTO& s = ss.head;
      base::MutexLock lock(entry->permMu);
      auto& q = entry->permissions;
      if (trimmed(requestID).empty()) {
        q.clear();
        s.PendingPermission.reset();
        return;
      }
      q.erase(std::remove_if(q.begin(), q.end(),
                             [&](const PermissionRequestDTO& p) { return p.RequestID == requestID; }),
              q.end());
      if (!s.PendingPermission || s.PendingPermission->RequestID == requestID) {
        if (q.empty()) {
          s.PendingPermission.reset();
        } else {
          s.PendingPermission = q.front();
        }
      }
    };
  } else {
    return;
  }

  auto s = mutate(id, change, fromAgent());
  if (s) send(*s);
}

Result<LivePtr> Service::state::ensureLiveSession(const SessionDTO& requested) {
  const std::string id = requested.ID;
  auto guard = startGuard(id);
  base::MutexLock startLock(*guard);
  if (LivePtr existing = getLive(id)) return existing;

  // Read again under the guard: the session may have been deleted or have
  // gained messages while this caller waited.
  size_t stored = 0;
  SessionDTO session = TRY(getFields(id, &stored));

  auto entry = std::make_shared<liveSession>();
  entry->runtime = options.NewRuntime ? options.NewRuntime() : newRemoteRuntime();
  entry->core->parser = newDisplayMessages();
  if (!entry->runtime) return Fail("runtime is not available");

  std::string command = TRY(commandPathForRuntime(
      session.Runtime, options.FindCommand ? options.FindCommand : std::function<std::string(std::string_view)>(
                                                                       defaultFindCommand)));

  StartConfig config;
  config.Command = command;
  config.SessionID = session.ID;
  config.RuntimeSessionID = session.RuntimeSessionID;
  config.WorkingDir = session.WorkingDir;
  config.Model = session.Model;
  config.PermissionMode = session.PermissionMode;
  config.SandboxMode = session.SandboxMode;
  config.Resume = stored > 0;
  config.TakenSessionIDs = takenSessionIDs(id);

  std::weak_ptr<state> weak = weak_from_this();
  CorePtr core = entry->core;
  MessageSink sink = [weak, core, id](const protocol::Message& m) -> Result<void> {
    if (auto st = weak.lock()) st->handleRemoteMessage(id, core, m);
    return {};
  };
  auto started = entry->runtime->StartLocal(config, sink);
  if (!started) {
    auto mapped = formatRuntimeStartError(session.Runtime, &started.error());
    core->stopRequested = true;
    entry->runtime->StopWithReason(kStopReasonAgentStop);
    return Fail(mapped ? *mapped : started.error());
  }

  bool inserted = false;
  {
    base::MutexLock lock(mu);
    if (!core->stopped && !closing) {
      live[id] = entry;
      inserted = true;
    }
  }
  if (!inserted) return entry;  // the agent ended during its start

  refreshActivity(id, core);
  auto s = mutate(id, [config](storedSession& ss) {
      SessionDTO& s = ss.head;
    s.Running = true;
    s.Thinking = false;
    s.PendingTurn = false;
    s.LastError.clear();
    if (!config.RuntimeSessionID.empty()) s.RuntimeSessionID = config.RuntimeSessionID;
    if (!config.WorkingDir.empty()) s.WorkingDir = config.WorkingDir;
    if (!config.Model.empty()) s.Model = config.Model;
  }, fromAgent());
  if (s) send(*s);
  return entry;
}

// Stops the live agent of `id`, if any; the caller holds the start guard.
void Service::state::stopLive(const std::string& id) {
  LivePtr entry = getLive(id);
  if (!entry) return;
  closeTimer(entry->core);
  entry->core->stopRequested = true;
  entry->runtime->StopWithReason(kStopReasonAgentStop);
  removeLive(id, entry->core);
  clearPermissions(entry->core);
  auto s = mutate(id, [](storedSession& ss) {
      SessionDTO& s = ss.head;
    s.Running = false;
    s.Thinking = false;
    s.PendingTurn = false;
    s.PendingPermission.reset();
  });
  if (s) send(*s);
}

// ---- Service ----

Service::Service(Options options) : st_(std::make_shared<state>(std::move(options))) {
  // Another writer's change read again: the page gets every session whole.
  st_->store.onReload([st = st_.get()] { st->resetEvents(); });
  // Sessions that were live when the program last ended are not any more.
  auto reset = st_->store.update([](File& file) -> Result<void> {
    for (storedSession& stored : file.sessions) {
      SessionDTO& s = stored.head;
      normalizeSessionInPlace(s);
      s.Running = false;
      s.Thinking = false;
      s.PendingTurn = false;
      s.PendingPermission.reset();
    }
    return {};
  });
  if (!reset && strings::HasPrefix(reset.error().message(), "parse agent session store")) {
    // Never written over while broken; a copy keeps it for the user.
    auto copy = st_->store.keepInvalidCopy();
    applog::Errorf("[AgentApp] {}; kept a copy at {}", reset.error().message(),
                   copy ? *copy : "(none: " + copy.error().message() + ")");
  } else if (reset) {
    // The file whole, the journal read into it cut.
    if (auto r = st_->store.compact(); !r) applog::Errorf("[AgentApp] write {}: {}", st_->store.path(), r.error().message());
  }
}

Service::~Service() {
  st_->closing = true;
  std::map<std::string, LivePtr> live;
  {
    base::MutexLock lock(st_->mu);
    live.swap(st_->live);
  }
  for (auto& [id, entry] : live) {
    st_->closeTimer(entry->core);
    entry->core->stopRequested = true;
    entry->runtime->StopWithReason(kStopReasonAgentStop);
  }
  live.clear();
  st_->timers.Shutdown();
  // A clean stop leaves the whole file and no journal.
  if (auto compacted = st_->store.compact(); !compacted) {
    applog::Errorf("[AgentApp] write the session store at shutdown failed: {}", compacted.error().message());
  }
}

std::unique_ptr<Service> NewService(Options options) { return std::make_unique<Service>(std::move(options)); }

void Service::StopAll() {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(st_->mu);
    for (const auto& [id, entry] : st_->live) ids.push_back(id);
  }
  for (const std::string& id : ids) (void)StopSession(id);  // it cannot fail
  if (auto compacted = st_->store.compact(); !compacted) {
    applog::Errorf("[AgentApp] write the session store failed: {}", compacted.error().message());
  }
}

std::string Service::StorePath() const { return st_->store.path(); }

size_t Service::LiveCountForTest() const {
  base::MutexLock lock(st_->mu);
  return st_->live.size();
}

OverviewDTO Service::GetOverview() const {
  OverviewDTO out;
  out.Supported = true;
  out.DefaultRuntime = std::string(remote::kRuntimeClaude);
  out.DefaultWorkingDir = normalizeWorkingDir("");
  out.Runtimes = buildRuntimeDTOs();
  return out;
}

Result<std::vector<SessionSummaryDTO>> Service::ListSessions(const std::string& runtime) {
  const std::string filter = normalizeRuntimeFilter(runtime);
  std::vector<SessionSummaryDTO> out;
  TRYV(st_->store.inspect([&](const File& file) {
    for (const storedSession& stored : file.sessions) {
      SessionDTO head = stored.head;
      normalizeSessionInPlace(head);
      if (!filter.empty() && filter != head.Runtime) continue;
      SessionSummaryDTO row = toSessionSummary(head);
      row.MessageCount = static_cast<int64_t>(stored.messages.size());
      const MessageDTO* last = stored.messages.lastWithContent();
      row.Preview = last != nullptr ? messagePreview(last->Content) : std::string();
      out.push_back(std::move(row));
    }
  }));
  std::stable_sort(out.begin(), out.end(), [](const SessionSummaryDTO& a, const SessionSummaryDTO& b) {
    return b.UpdatedAt.Before(a.UpdatedAt);
  });
  return out;
}

Result<sessionCopy> Service::getSession(const std::string& id) { return st_->getSession(id); }

Result<SessionDTO> Service::CreateSession(const CreateSessionRequestDTO& request) {
  const std::string runtime = normalizeRuntime(request.Runtime);
  const std::string model = normalizeModel(runtime, request.Model);
  if (model.empty()) return Fail("model is required");
  SessionDTO s;
  s.ID = uuid::NewV4();
  s.Runtime = runtime;
  s.Model = model;
  s.WorkingDir = TRY(checkNewSessionFolder(normalizeWorkingDir(request.WorkingDir)));
  s.Title = std::string(kDefaultTitle);
  s.PermissionMode = std::string(kDefaultPermissionMode);
  if (runtime == remote::kRuntimeCodex) s.SandboxMode = std::string(kDefaultCodexSandboxMode);
  s.CreatedAt = s.UpdatedAt = st_->now();
  TRYV(st_->store.update([s](File& file) -> Result<void> {
    file.sessions.emplace_back(s);
    return {};
  }));
  return s;
}

Result<sessionCopy> Service::renameSession(const RenameSessionRequestDTO& request) {
  const std::string id = trimmed(request.SessionID);
  const std::string title = sanitizeSessionTitle(request.Title);
  if (id.empty()) return Fail("session id is required");
  if (title.empty()) return Fail("title is required");
  auto snap = std::make_shared<state::snapshot>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto r = st_->store.update([st = st_.get(), id, title, snap, first](File& file) -> Result<void> {
    storedSession* s = findSession(file, id);
    if (s == nullptr) return Fail(std::string(kNotFound));
    const gotime::Time before = s->head.UpdatedAt;
    s->head.Title = title;
    s->head.UpdatedAt = st->now();
    ++st->changeSeq;
    st->noteChange(*s, before);
    if (first->exchange(false)) {
      snap->event = st->makeEvent(*s);
      snap->session = s->copy(0);
    }
    return {};
  });
  if (!r) {
    if (snap->event) st_->drop(*snap->event);
    return tl::unexpected<Error>(r.error());
  }
  st_->send(*snap);
  return std::move(*snap->session);
}

Result<sessionCopy> Service::updateSessionModel(const UpdateSessionModelRequestDTO& request) {
  const std::string id = trimmed(request.SessionID);
  if (id.empty()) return Fail("session id is required");
  SessionDTO session = TRY(st_->getFields(id));
  const std::string model = normalizeModel(session.Runtime, request.Model);
  if (model.empty()) return Fail("model is required");
  if (LivePtr entry = st_->getLive(id)) {
    protocol::SessionConfigPayload settings;
    settings.Model = model;
    settings.ApplyModel = true;
    TRYV(entry->runtime->ApplySessionConfig(settings));
  }
  auto snap = TRY(st_->mutate(id, [model](storedSession& ss) {
      SessionDTO& s = ss.head;
    s.Model = model;
    s.LastError.clear();
    if (!s.Running) s.RuntimeSessionID.clear();
  }, {.dto = true}));
  st_->send(snap);
  return std::move(*snap.session);
}

Result<void> Service::DeleteSession(const std::string& rawID) {
  const std::string id = trimmed(rawID);
  if (id.empty()) return Fail("session id is required");
  auto guard = st_->startGuard(id);
  base::MutexLock startLock(*guard);
  st_->stopLive(id);
  TRYV(st_->store.update([id](File& file) -> Result<void> {
    auto it = std::find_if(file.sessions.begin(), file.sessions.end(),
                           [&id](const storedSession& s) { return s.head.ID == id; });
    if (it == file.sessions.end()) return Fail(std::string(kNotFound));
    file.sessions.erase(it);
    return {};
  }));
  st_->forget(id);  // nothing of it is owed any more
  return {};
}

Result<sessionCopy> Service::sendInput(const SendInputRequestDTO& request) {
  const std::string id = trimmed(request.SessionID);
  const std::string content = trimmed(request.Content);
  if (id.empty()) return Fail("session id is required");
  if (content.empty()) return Fail("content is required");
  SessionDTO session = TRY(st_->getFields(id));
  TRY(st_->ensureLiveSession(session));

  MessageDTO message;
  message.ID = uuid::NewV4();
  message.Role = "user";
  message.Content = content;
  message.MessageType = messageTypeForUserInput(content);
  message.CreatedAt = st_->now();
  // Written before the agent hears of it; announced below.
  TRY(st_->mutate(id, [message](storedSession& ss) {
      SessionDTO& s = ss.head;
    ss.messages.append(message);
    s.PendingTurn = true;
    s.LastError.clear();
  }, {.event = false}));

  LivePtr entry = st_->getLive(id);
  if (!entry) {
    // The agent ended during its start: no turn will come.
    (void)st_->mutate(id, [](storedSession& ss) {
      SessionDTO& s = ss.head;
      s.PendingTurn = false;
      s.LastError = std::string(kNotRunning);
    }, {.event = false});
    return Fail(std::string(kNotRunning));
  }
  st_->refreshActivity(id, entry->core);
  const uint64_t startsBefore = entry->core->turnStarts.load();
  if (auto r = entry->runtime->SendInput(content); !r) {
    std::string text = r.error().message();
    (void)st_->mutate(id, [text](storedSession& ss) {
      SessionDTO& s = ss.head;
      s.PendingTurn = false;
      s.LastError = text;
    }, {.event = false});
    return Fail(r.error());
  }
  if (entry->core->turnStarts.load() == startsBefore) {
    // Answered by the runtime itself ("/help", "/status", "/model", a
    // refusal): no turn runs for it.
    (void)st_->mutate(id, [open = entry->core->openTurns.load() > 0](storedSession& ss) { ss.head.PendingTurn = open; },
                         {.event = false});
  }
  st_->announce(id);
  return st_->getSession(id);
}

Result<void> Service::StopSession(const std::string& rawID) {
  const std::string id = trimmed(rawID);
  auto guard = st_->startGuard(id);
  base::MutexLock startLock(*guard);
  st_->stopLive(id);
  return {};
}

Result<void> Service::InterruptSession(const std::string& rawID) {
  const std::string id = trimmed(rawID);
  LivePtr entry = st_->getLive(id);
  if (!entry) return Fail(std::string(kNotRunning));
  st_->refreshActivity(id, entry->core);
  return entry->runtime->Interrupt();
}

Result<sessionCopy> Service::respondPermission(const PermissionDecisionRequestDTO& request) {
  const std::string id = trimmed(request.SessionID);
  const std::string requestID = trimmed(request.RequestID);
  if (id.empty() || requestID.empty()) return Fail("session id and request id are required");
  LivePtr entry = st_->getLive(id);
  if (!entry) return Fail(std::string(kNotRunning));
  st_->refreshActivity(id, entry->core);
  {
    // A request whose turn ended is over: an answer to it goes nowhere.
    CorePtr core = entry->core;
    base::MutexLock lock(core->permMu);
    auto& q = core->permissions;
    if (std::none_of(q.begin(), q.end(), [&](const PermissionRequestDTO& p) { return p.RequestID == requestID; })) {
      return Fail(std::string(kNotPending));
    }
  }
  protocol::PermissionResponsePayload answer;
  answer.RequestID = requestID;
  answer.Approved = request.Approved;
  answer.Decision = trimmed(request.Decision);
  answer.UpdatedInput = request.UpdatedInput;
  // The runtime refuses an answer to a request it no longer waits for (its
  // withdrawal is on its way): the card goes as it would then.
  auto responded = entry->runtime->RespondPermission(answer);
  auto snap = TRY(st_->mutate(id, [core = entry->core, requestID](storedSession& ss) {
      SessionDTO& s = ss.head;
    base::MutexLock lock(core->permMu);
    auto& q = core->permissions;
    q.erase(std::remove_if(q.begin(), q.end(),
                           [&](const PermissionRequestDTO& p) { return p.RequestID == requestID; }),
            q.end());
    if (q.empty()) {
      s.PendingPermission.reset();
    } else {
      s.PendingPermission = q.front();
    }
  }, {.dto = true}));
  st_->send(snap);
  if (!responded) return Fail(responded.error());
  return std::move(*snap.session);
}

// The methods that hand out a whole session: as a record, or encoded as
// that record's ToJSON() (what the App's methods reply).
template <class F>
static Result<SessionDTO> whole(F&& f) {
  auto c = f();
  if (!c) return tl::unexpected<Error>(c.error());
  return Service::state::wholeOf(std::move(*c));
}
template <class F>
static Result<gojson::Encoded> encoded(F&& f) {
  auto c = f();
  if (!c) return tl::unexpected<Error>(c.error());
  return Service::state::encodedOf(std::move(*c));
}

Result<SessionDTO> Service::GetSession(const std::string& id) {
  return whole([&] { return getSession(id); });
}
Result<gojson::Encoded> Service::GetSessionJSON(const std::string& id) {
  return encoded([&] { return getSession(id); });
}
Result<SessionDTO> Service::RenameSession(const RenameSessionRequestDTO& request) {
  return whole([&] { return renameSession(request); });
}
Result<gojson::Encoded> Service::RenameSessionJSON(const RenameSessionRequestDTO& request) {
  return encoded([&] { return renameSession(request); });
}
Result<SessionDTO> Service::UpdateSessionModel(const UpdateSessionModelRequestDTO& request) {
  return whole([&] { return updateSessionModel(request); });
}
Result<gojson::Encoded> Service::UpdateSessionModelJSON(const UpdateSessionModelRequestDTO& request) {
  return encoded([&] { return updateSessionModel(request); });
}
Result<SessionDTO> Service::SendInput(const SendInputRequestDTO& request) {
  return whole([&] { return sendInput(request); });
}
Result<gojson::Encoded> Service::SendInputJSON(const SendInputRequestDTO& request) {
  return encoded([&] { return sendInput(request); });
}
Result<SessionDTO> Service::RespondPermission(const PermissionDecisionRequestDTO& request) {
  return whole([&] { return respondPermission(request); });
}
Result<gojson::Encoded> Service::RespondPermissionJSON(const PermissionDecisionRequestDTO& request) {
  return encoded([&] { return respondPermission(request); });
}

// ---- completion ----

namespace {

struct completionContext {
  std::string runtime;
  std::string folder;
};

}  // namespace

static Result<completionContext> resolveCompletionContext(Service& service, const std::string& sessionID,
                                                          const std::string& runtime, const std::string& workingDir) {
  const std::string id = trimmed(sessionID);
  if (id.empty()) return completionContext{normalizeRuntime(runtime), normalizeWorkingDir(workingDir)};
  SessionDTO session = TRY(service.GetSession(id));
  return completionContext{session.Runtime, normalizeWorkingDir(session.WorkingDir)};
}

Result<std::vector<SlashCommandDTO>> Service::ListSlashCommands(const ListSlashCommandsRequestDTO& request) {
  completionContext ctx = TRY(resolveCompletionContext(*this, request.SessionID, request.Runtime, request.WorkingDir));
  auto entries = TRY(listRuntimeSlashCommands(ctx.runtime, ctx.folder, request.Query));
  std::vector<SlashCommandDTO> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back({trimmed(e.Name), trimmed(e.Summary), trimmed(e.Source), trimmed(e.ArgumentHint)});
  }
  return out;
}

Result<std::vector<DirectoryEntryDTO>> Service::ListDirectoryEntries(const ListDirectoryEntriesRequestDTO& request) {
  completionContext ctx = TRY(resolveCompletionContext(*this, request.SessionID, "", request.WorkingDir));
  std::string base = trimmed(request.Path);
  if (base.empty()) base = ctx.folder;
  auto listed = TRY(remote::ListDirectoryEntries(base, request.Query, static_cast<int>(request.Limit),
                                                 request.Recursive));
  std::vector<DirectoryEntryDTO> out;
  out.reserve(listed.entries.size());
  for (const auto& e : listed.entries) {
    out.push_back({trimmed(e.Name), trimmed(e.Path), trimmed(e.DisplayPath), e.IsDir});
  }
  return out;
}

// ---- shared parts ----

Result<std::string> commandPathForRuntime(std::string_view runtime,
                                          const std::function<std::string(std::string_view)>& findCommand) {
  const bool codex = runtime == remote::kRuntimeCodex;
  std::string path = trimmed(findCommand(codex ? remote::kRuntimeCodex : remote::kRuntimeClaude));
  if (path.empty()) {
    return Fail(codex ? "未检测到本地 Codex CLI，请先在 CLI 页面完成安装"
                      : "未检测到本地 Claude Code CLI，请先在 CLI 页面完成安装");
  }
  return path;
}

std::optional<Error> formatRuntimeStartError(std::string_view runtime, const Error* error) {
  if (error == nullptr) return std::nullopt;
  const std::string label = runtime == remote::kRuntimeCodex ? "Codex" : "Claude Code";
  const std::string text = trimmed(error->message());
  if (strings::Contains(text, "executable not found")) {
    return Error(label + " 启动失败：未找到可执行文件，请先在 CLI 页面完成安装");
  }
  if (strings::Contains(text, "permission denied")) {
    return Error(label + " 启动失败：可执行文件没有执行权限，请检查本地安装目录权限");
  }
  if (strings::Contains(text, "not a directory") || strings::Contains(text, "invalid working dir")) {
    return Error(label + " 启动失败：当前工作目录无效，请切换到存在的目录后重试");
  }
  return Error(label + " 启动失败：" + text);
}

}  // namespace veltrix::agentapp
