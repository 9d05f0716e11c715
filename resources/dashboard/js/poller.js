// Live updates without piling up requests: the next round starts only after
// the previous one settled (answered or timed out), and nothing runs while
// the tab is hidden.

const active = new Set();

document.addEventListener('visibilitychange', () => {
  for (const poller of active) {
    if (document.hidden) poller.pause();
    else poller.resume();
  }
});

export class Poller {
  // task: async function; intervalMs: pause between the end of one round and
  // the start of the next.
  constructor(task, intervalMs) {
    this.task = task;
    this.intervalMs = intervalMs;
    this.timer = null;
    this.running = false;  // a round is in flight
    this.started = false;
    this.due = false;      // asked to run while a round was in flight
  }

  start() {
    if (this.started) return;
    this.started = true;
    active.add(this);
    if (!document.hidden) this.now();
  }

  stop() {
    this.started = false;
    active.delete(this);
    this.pause();
  }

  pause() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  resume() {
    if (this.started && !this.running && this.timer === null) this.now();
  }

  // Runs a round at once (or right after the one in flight).
  now() {
    if (!this.started) return;
    if (this.running) {
      this.due = true;
      return;
    }
    this.pause();
    this.round();
  }

  async round() {
    this.running = true;
    try {
      await this.task();
    } catch (err) {
      console.error(err);
    } finally {
      this.running = false;
    }
    if (!this.started || document.hidden) return;
    if (this.due) {
      this.due = false;
      this.round();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.round();
    }, this.intervalMs);
  }
}
