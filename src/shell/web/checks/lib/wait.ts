// Short polling loops: the pages render asynchronously and the machine running
// the checks may be busy, so every wait is a number of tries, never a deadline
// measured against a fast machine.

export interface WaitOptions {
  tries?: number;
  every?: number;
  // Named in the error when the wait gives up.
  what?: string;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Resolves with the predicate's first truthy value; rejects after `tries`
// attempts (default 200 × 50 ms). A predicate that throws counts as not yet.
export async function waitFor<T>(
  predicate: () => T | null | undefined | false | Promise<T | null | undefined | false>,
  { tries = 200, every = 50, what = "condition" }: WaitOptions = {},
): Promise<T> {
  let lastError: unknown = null;
  for (let attempt = 0; attempt < tries; attempt++) {
    try {
      const value = await predicate();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    await sleep(every);
  }
  const cause = lastError instanceof Error ? `: ${lastError.message}` : "";
  throw new Error(`timed out waiting for ${what}${cause}`);
}

// The first element matching the selector (and the optional test).
export function waitForElement<E extends Element = HTMLElement>(
  selector: string,
  options: WaitOptions & { test?: (element: E) => boolean } = {},
): Promise<E> {
  const { test, ...rest } = options;
  return waitFor(
    () => [...document.querySelectorAll<E>(selector)].find((element) => !test || test(element)) ?? null,
    { what: selector, ...rest },
  );
}

// The first element whose visible text contains the text.
export function waitForText(text: string, selector = "*", options: WaitOptions = {}): Promise<HTMLElement> {
  return waitForElement<HTMLElement>(selector, {
    what: `text "${text}"`,
    ...options,
    test: (element) => element.children.length === 0 && (element.textContent ?? "").includes(text),
  });
}
