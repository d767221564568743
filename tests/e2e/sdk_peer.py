"""What the SDK peer scripts share: JSON lines on stdout, joining the room, running until "quit" or
the end of standard input, and the exit that does not wait for the SDK's threads."""

import asyncio
import json
import os
import sys


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


async def wait_for_quit():
    """Returns on a "quit" line or at the end of standard input."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def reader():
        for line in sys.stdin:
            if line.strip() == "quit":
                break
        loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

    loop.run_in_executor(None, reader)
    await done


async def join(room, *options) -> bool:
    """Connects room to LK_URL with LK_TOKEN and reports it ("joined", or "error" on failure)."""
    try:
        await asyncio.wait_for(room.connect(os.environ["LK_URL"], os.environ["LK_TOKEN"], *options), 20)
    except Exception as e:  # noqa: BLE001 - reported to the test
        emit(event="error", message=f"connect failed: {e!r}")
        return False
    emit(event="joined", identity=room.local_participant.identity)
    return True


async def stay_then_leave(room, tasks) -> int:
    """Stays until "quit" or the end of standard input, then stops tasks and leaves the room; status 0."""
    await wait_for_quit()
    for t in tasks:
        t.cancel()
    await asyncio.wait_for(room.disconnect(), 10)
    return 0


def run(main):
    """Runs the coroutine function main and exits with its status at once."""
    try:
        rc = asyncio.run(main())
    except KeyboardInterrupt:
        rc = 130
    sys.stdout.flush()
    os._exit(rc)
