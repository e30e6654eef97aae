import type { Clock } from "../src/notices/notices";

// A clock the test moves by hand: advance() runs the timers that fall due in time
// order, each at its own moment, including timers those set in turn.
export class ManualClock implements Clock {
  now = 0;
  timers = new Map<number, { at: number; run: () => void }>();
  last = 0;
  set(run: () => void, ms: number) {
    this.timers.set(++this.last, { at: this.now + ms, run });
    return this.last as unknown as ReturnType<typeof setTimeout>;
  }
  clear(timer: ReturnType<typeof setTimeout> | undefined) {
    this.timers.delete(timer as unknown as number);
  }
  advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].run();
    }
    this.now = end;
  }
}
