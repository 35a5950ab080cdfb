#pragma once
// What the screens use to switch acceleration on and off, whichever mode is built in. Status in
// the platform's VPN numbering: 0 not yet known, 1 disconnected, 2 connecting, 3 connected,
// 5 disconnecting. Every change is announced on the main queue with
// NEVPNStatusDidChangeNotification (platform/netext/VpnStatus.h); read status() on receipt.
#include <functional>

#include "platform/reactive/Signal.h"

class AlertSheetPresenter;

class AccelerationController {
 public:
  virtual ~AccelerationController() = default;
  // Cold: each subscription starts once; completes when acceleration runs, else errs.
  virtual platform::reactive::Signal<bool> start() = 0;
  virtual void stop() = 0;
  // Stops, then runs `done` (may be empty) on the main queue, at the latest once the controller's
  // close limit has passed (the quit while accelerating). The tunnel mode also signs the user
  // out: on this side by the time `done` runs, whatever the service answered.
  virtual void sendStopCMD(std::function<void()> done) = 0;
  // Stops acceleration, never signing out, and runs `stopped` (may be empty) on the main queue
  // once nothing of that stop runs in this process any more: the way out before it ends. A start
  // still under way is stopped as well, and no start is taken after this (one asked for fails at
  // once).
  virtual void stopThen(std::function<void()> stopped) = 0;
  // The program's last step with the controller, after its loop has ended and before statics
  // go: takes no start from then on and blocks until no work of it runs on a thread of its own
  // and its connections are closed. The ways out have stopped acceleration already; this covers
  // work still running when a way out ended at once (a stop under way, a launch queued just
  // before the quit). Not on a thread the controller's work waits for. Bounded: false when it gave
  // up on work that still runs (the process must then end without static destructors).
  virtual bool closeBeforeExit() { return true; }
  virtual long long status() const = 0;
  // Where the alerts of failed starts go: the window that is key when `start` is called. The
  // controller holds only a weak handle: setting another presenter or none drops alerts still
  // due to the old one. Modes without alerts of their own ignore it.
  virtual void setAlertPresenter(AlertSheetPresenter* presenter) { (void)presenter; }
  // Brings the status out of 0 (tunnel mode reads the saved configuration); once, at set-up.
  virtual void prepare() {}
};
