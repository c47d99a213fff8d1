# A long-lived yt-dlp for one download worker: Python and yt-dlp start once, then each job
# arrives as one JSON line on stdin and is answered with JSON lines on the protocol channel.
#
# Requests:  {"op": "probe" | "download", "job": n, "argv": [yt-dlp arguments, "--", url]}
#            {"op": "stop", "job": n}   ends job n soon, also one that has not begun yet
# Answers:   {"ready": true, "version": v} or {"ready": false, "error": text}, once at start
#            {"out": line}    a line yt-dlp printed on its standard output
#            {"done": true, "info": {"title", "duration", "extractor_key", "id", "height",
#                                    "width", "vcodec", "acodec", "ext", "requested_formats"}}
#            (a probe's; a download names its file in printed lines)
#            or {"done": false, "error": text, "stopped": whether job n was asked to stop,
#                "http_status": n, "retry_after": header value}  (the last two when an HTTP
#                answer is behind the failure)
#
# The argument vector is the very one a yt-dlp command would get, so options are mapped in
# one place. Usage: python -c <this file> <yt-dlp program path>

import _thread
import json
import os
import queue
import signal
import sys
import threading

if sys.path and sys.path[0] == '':
    del sys.path[0]  # never import from the working folder

# Protocol lines go to a private copy of stdout; fd 1 then points at stderr, so nothing else
# (ffmpeg, a stray print) can break a protocol line.
_channel = os.fdopen(os.dup(1), 'w', encoding='utf-8', newline='\n')
os.dup2(2, 1)
_channel_lock = threading.Lock()
MAIN_THREAD = threading.get_ident()


class Stopped(BaseException):
    """Ends a stopped job; a BaseException so yt-dlp's handlers let it through."""


# Stops name their job, so one that arrives before its job has begun is kept, never lost.
# Each number has one writer (the request reader, the main thread); the GIL orders them.
stopped_through = 0  # every job numbered up to this one was asked to stop
current_job = 0  # the job the main thread works on; 0 between jobs
answering = False  # the main thread is writing a protocol line
stop_deferred = False  # a stop came while it was; it ends the job after the line


def job_stopped():
    return 0 < current_job <= stopped_through


def on_interrupt(_signum, _frame):
    global stop_deferred
    if not job_stopped():
        return  # a late or stray signal: the interrupted call simply goes on
    if answering:
        stop_deferred = True  # never cut a protocol line in two
        return
    raise Stopped()


def interrupt_job():
    """Wakes the main thread from a blocking call (a network read, ffmpeg, a sleep)."""
    if hasattr(signal, 'pthread_kill'):
        signal.pthread_kill(MAIN_THREAD, signal.SIGINT)
    else:
        # No blocking call is cut short here; the progress hook or the owner's kill ends it.
        _thread.interrupt_main()


def answer(message):
    global answering, stop_deferred
    line = json.dumps(message, ensure_ascii=False)
    main = threading.get_ident() == MAIN_THREAD
    with _channel_lock:
        if main:
            answering = True
        try:
            _channel.write(line + '\n')
            _channel.flush()
        finally:
            if main:
                answering = False
    if main and stop_deferred:
        stop_deferred = False
        if job_stopped():
            raise Stopped()


# A single-file release ("zipapp") is imported from the program file itself.
program = sys.argv[1] if len(sys.argv) > 1 else ''
try:
    import zipfile
    if program and zipfile.is_zipfile(program):
        sys.path.insert(0, program)
except OSError:
    pass

try:
    import yt_dlp
    from yt_dlp.version import __version__ as yt_dlp_version
except BaseException as e:  # ImportError, or a broken installation
    answer({'ready': False, 'error': f'{type(e).__name__}: {e}'})
    sys.exit(3)


class LineSink:
    """Stands in for sys.stdout/sys.stderr of one job: stdout lines are forwarded, stderr kept."""

    encoding = 'utf-8'

    def __init__(self, on_line=None):
        self._on_line = on_line
        self._pending = ''
        self.text = []

    def write(self, s):
        if self._on_line is None:
            self.text.append(s)
            return len(s)
        self._pending += s
        *lines, self._pending = self._pending.split('\n')
        for line in lines:
            self._on_line(line.rstrip('\r'))
        return len(s)

    def flush(self):
        pass

    def isatty(self):
        return False

    def close_line(self):
        if self._on_line is not None and self._pending:
            self._on_line(self._pending)
            self._pending = ''


jobs = queue.Queue()


def read_requests():
    global stopped_through
    for raw in sys.stdin:
        try:
            request = json.loads(raw)
        except ValueError:
            continue
        if request.get('op') != 'stop':
            jobs.put(request)
            continue
        job = request.get('job')
        if isinstance(job, int) and job > stopped_through:
            stopped_through = job
            if job == current_job:
                interrupt_job()
    jobs.put(None)  # stdin closed: the owner is done with us


def on_progress(_):
    if job_stopped():
        raise Stopped()


def set_ffmpeg_location(location):
    # yt-dlp's own main does this too, for post-processors that have no YoutubeDL at hand.
    try:
        from yt_dlp.postprocessor.ffmpeg import FFmpegPostProcessor
        FFmpegPostProcessor._ffmpeg_location.set(location)
    except (ImportError, AttributeError):
        pass


# The extraction of the last probe, kept for the download of the same item.
extracted = None  # (argv, YoutubeDL, info)


def close_downloader(ydl):
    # close() came with yt-dlp 2023.06; before it, leaving the with-block was the close.
    # Closing writes the cookies back; a task's private cookies file may be gone by then.
    try:
        if hasattr(ydl, 'close'):
            ydl.close()
        else:
            ydl.__exit__(None, None, None)
    except OSError:
        pass


def forget_extraction():
    global extracted
    old, extracted = extracted, None
    if old is not None:
        close_downloader(old[1])


def for_this_yt_dlp(argv):
    # Before its networking package (2023.10), yt-dlp knew no socks5h:// and resolved names
    # at the proxy for socks5:// already.
    if hasattr(yt_dlp, 'networking') or '--proxy' not in argv:
        return argv
    argv = list(argv)
    at = argv.index('--proxy') + 1
    if at < len(argv) and argv[at].lower().startswith('socks5h://'):
        argv[at] = 'socks5://' + argv[at][len('socks5h://'):]
    return argv


# The exception behind the last error yt-dlp reported without raising it (it goes on to the
# next item and only its exit code tells), for the HTTP answer behind a failed job.
reported_failure = None


def note_reported_failures(ydl):
    trouble = getattr(ydl, 'trouble', None)
    if trouble is None:
        return

    def noting(*args, **kwargs):
        global reported_failure
        failure = sys.exc_info()[1]
        if failure is not None:
            reported_failure = failure
        return trouble(*args, **kwargs)

    ydl.trouble = noting


def new_downloader(argv):
    parsed = yt_dlp.parse_options(for_this_yt_dlp(argv))
    if len(parsed.urls) != 1:
        raise ValueError('expected exactly one link')
    set_ffmpeg_location(parsed.options.ffmpeg_location)
    ydl = yt_dlp.YoutubeDL(parsed.ydl_opts)
    ydl.add_progress_hook(on_progress)
    note_reported_failures(ydl)
    return ydl, parsed.urls[0]


def probe(argv):
    global extracted
    forget_extraction()
    ydl, url = new_downloader(argv)
    info = ydl.extract_info(url, download=False)
    if info is None:
        close_downloader(ydl)
        raise ValueError('no information')
    if info.get('_type', 'video') == 'video':
        extracted = (argv, ydl, info)
    else:
        close_downloader(ydl)  # a playlist is extracted again by its download
    return probe_answer(info)


INFO_KEYS = ('title', 'duration', 'extractor_key', 'id', 'height', 'width', 'vcodec', 'acodec',
             'ext')
PART_KEYS = ('height', 'width', 'vcodec', 'acodec')


def probe_answer(info):
    """What the one-process engine's probe reads too; a merged download's parts without their
    addresses and request headers, which may hold cookies."""
    answer = {key: info.get(key) for key in INFO_KEYS}
    parts = info.get('requested_formats')
    if isinstance(parts, (list, tuple)):
        answer['requested_formats'] = [
            {key: part.get(key) for key in PART_KEYS} for part in parts if isinstance(part, dict)]
    return answer


def download(argv):
    global extracted
    reuse = extracted if extracted is not None and extracted[0] == argv else None
    if reuse is None:
        forget_extraction()
        ydl, url = new_downloader(argv)
        with ydl:
            code = ydl.download([url])
    else:
        extracted = None
        _, ydl, info = reuse
        with ydl:
            # As yt-dlp's own --load-info-json does with a saved extraction.
            try:
                ydl.process_ie_result(ydl.sanitize_info(info, True), download=True)
            except yt_dlp.utils.ReExtractInfo:
                ydl.download([info.get('webpage_url') or argv[-1]])
            code = ydl._download_retcode
    if code:
        raise RuntimeError(f'yt-dlp exited with code {code}')


def work(op, argv, out):
    if op == 'probe':
        return {'done': True, 'info': probe(argv)}
    if op == 'download':
        download(argv)
        out.close_line()
        return {'done': True}
    return {'done': False, 'error': f'unknown request {op!r}'}


def http_answer(error):
    """The status and Retry-After header of the HTTP answer behind a failure, if one is."""
    seen = set()
    todo = [error]
    while todo:
        e = todo.pop()
        if not isinstance(e, BaseException) or id(e) in seen or len(seen) > 20:
            continue
        seen.add(id(e))
        status = getattr(e, 'status', None)  # yt_dlp.networking's HTTPError
        if not isinstance(status, int):
            status = getattr(e, 'code', None)  # urllib's, before 2023.10
        if isinstance(status, int) and 100 <= status <= 599:
            response = getattr(e, 'response', None)
            headers = getattr(response, 'headers', None) or getattr(e, 'headers', None)
            try:
                retry_after = headers.get('Retry-After') if headers is not None else None
            except Exception:
                retry_after = None
            return status, retry_after
        exc_info = getattr(e, 'exc_info', None)
        if isinstance(exc_info, tuple) and len(exc_info) > 1:
            todo.append(exc_info[1])
        todo += [getattr(e, 'cause', None), e.__cause__, e.__context__]
    return None, None


def run(request):
    global current_job, stop_deferred, reported_failure
    op, argv, job = request.get('op'), request.get('argv'), request.get('job')
    out = LineSink(lambda line: answer({'out': line}))
    err = LineSink()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err  # yt-dlp picks its streams when a YoutubeDL is made
    try:
        try:
            stop_deferred = False
            reported_failure = None
            current_job = job if isinstance(job, int) and job > 0 else 0
            if job_stopped():
                raise Stopped()  # stopped before it began: nothing is started
            reply = work(op, argv, out)
        finally:
            current_job = 0  # from here on no stop cuts into this job's answer
    except (Exception, SystemExit, Stopped) as e:
        out.close_line()
        text = ''.join(err.text).strip() or str(e) or type(e).__name__
        stopped = isinstance(job, int) and 0 < job <= stopped_through
        reply = {'done': False, 'error': text, 'stopped': stopped}
        status, retry_after = http_answer(e)
        if status is None:
            status, retry_after = http_answer(reported_failure)
        if status is not None:
            reply['http_status'] = status
            if retry_after:
                reply['retry_after'] = str(retry_after)
    finally:
        sys.stdout, sys.stderr = saved
    answer(reply)


signal.signal(signal.SIGINT, on_interrupt)
threading.Thread(target=read_requests, daemon=True).start()
answer({'ready': True, 'version': yt_dlp_version})
while (request := jobs.get()) is not None:
    run(request)
forget_extraction()
