// The Codex driver's own state of a session: what it watches of the running
// turn, the history already delivered, the typed lines behind expanded
// custom-command prompts, the app-server's address, the running turn's id,
// a thread rebind still to make, and the calls waiting for the app-server's
// reply.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "remote/codex/codex_rpc.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// One per session, made with it and kept for its life. Its lock is a leaf:
// the session may hold its own while it calls in, the driver never calls
// out holding it. The pending calls keep their own lock.
class codexDriver {
 public:
  // The observed turn: a turn of that thread begins (nothing live yet), a
  // stream line of it came, it ends. `FinishObservedTurn` gives the thread
  // to read back when the turn of `threadID` (blank: the observed one) ended
  // without a single live line, else ""; the observation ends either way.
  void BeginObservedTurn(std::string_view threadID);
  void MarkLiveOutput();
  std::string FinishObservedTurn(std::string_view threadID);
  // Claims the thread snapshot read; false while one runs.
  bool BeginSnapshotSync();
  void EndSnapshotSync();
  // The messages of `in` not delivered yet (a message without key always
  // counts as new), and the record of those delivered.
  std::vector<protocol::SessionHistoryMessage> FilterUndelivered(
      const std::vector<protocol::SessionHistoryMessage>& in);
  void MarkDelivered(const std::vector<protocol::SessionHistoryMessage>& messages);
  // Forgets the observed turn and every delivered message.
  void ResetObservation();

  // An expanded prompt and the line the user typed for it; `TakeTypedInput`
  // gives back the typed line for a prompt (once), else the text itself.
  void RecordInputAlias(std::string_view prompt, std::string_view typedInput);
  std::string TakeTypedInput(std::string_view text);

  // The app-server's address while a Codex child runs, else "".
  void SetAppServerURL(std::string_view url);
  std::string AppServerURL();

  // The id of the running turn, "" when none.
  std::string TurnID();
  void SetTurnID(std::string_view id);
  // A new approval or sandbox mode still has to reach the thread by a fork.
  bool RebindPending();
  void SetRebindPending(bool pending);

  codexPendingCalls& Calls() { return calls_; }

 private:
  base::Mutex mu_;
  std::string observedThread_ GUARDED_BY(mu_);  // empty when no turn is observed
  bool liveOutput_ GUARDED_BY(mu_) = false;     // the observed turn produced a stream line
  bool snapshotSyncing_ GUARDED_BY(mu_) = false;
  std::set<std::string> delivered_ GUARDED_BY(mu_);
  std::map<std::string, std::string> inputAliases_ GUARDED_BY(mu_);
  std::string appServerURL_ GUARDED_BY(mu_);
  std::string turnID_ GUARDED_BY(mu_);
  bool rebindPending_ GUARDED_BY(mu_) = false;
  codexPendingCalls calls_;
};

}  // namespace veltrix::remote
