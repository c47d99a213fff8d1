# A long-lived yt-dlp for one download worker: Python and yt-dlp start once, then each job
# arrives as one JSON line on stdin and is answered with JSON lines on the protocol channel.
#
# Requests:  {"op": "probe" | "download", "argv": [yt-dlp arguments ending in "--", url]}
#            {"op": "stop"}   ends the running download at its next progress report
# Answers:   {"ready": true, "version": v} or {"ready": false, "error": text}, once at start
#            {"out": line}    a line yt-dlp printed on its standard output
#            {"done": true, "info": {"title", "duration"}} or {"done": false, "error": text}
#
# The argument vector is the very one a yt-dlp command would get, so options are mapped in
# one place. Usage: python -c <this file> <yt-dlp program path>

import json
import os
import queue
import sys
import threading

if sys.path and sys.path[0] == '':
    del sys.path[0]  # never import from the working folder

# Protocol lines go to a private copy of stdout; fd 1 then points at stderr, so nothing else
# (ffmpeg, a stray print) can break a protocol line.
_channel = os.fdopen(os.dup(1), 'w', encoding='utf-8', newline='\n')
os.dup2(2, 1)
_channel_lock = threading.Lock()


def answer(message):
    line = json.dumps(message, ensure_ascii=False)
    with _channel_lock:
        _channel.write(line + '\n')
        _channel.flush()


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


class Stopped(BaseException):
    """Raised from the progress hook; a BaseException so yt-dlp's handlers let it through."""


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


stop_requested = threading.Event()
jobs = queue.Queue()


def read_requests():
    for raw in sys.stdin:
        try:
            request = json.loads(raw)
        except ValueError:
            continue
        if request.get('op') == 'stop':
            stop_requested.set()
        else:
            jobs.put(request)
    jobs.put(None)  # stdin closed: the owner is done with us


def on_progress(_):
    if stop_requested.is_set():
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


def forget_extraction():
    global extracted
    if extracted is not None:
        extracted[1].close()
    extracted = None


def new_downloader(argv):
    parsed = yt_dlp.parse_options(argv)
    if len(parsed.urls) != 1:
        raise ValueError('expected exactly one link')
    set_ffmpeg_location(parsed.options.ffmpeg_location)
    ydl = yt_dlp.YoutubeDL(parsed.ydl_opts)
    ydl.add_progress_hook(on_progress)
    return ydl, parsed.urls[0]


def probe(argv):
    global extracted
    forget_extraction()
    ydl, url = new_downloader(argv)
    info = ydl.extract_info(url, download=False)
    if info is None:
        ydl.close()
        raise ValueError('no information')
    if info.get('_type', 'video') == 'video':
        extracted = (argv, ydl, info)
    else:
        ydl.close()  # a playlist is extracted again by its download
    return {'title': info.get('title'), 'duration': info.get('duration')}


def download(argv):
    global extracted
    reuse = extracted if extracted is not None and extracted[0] == argv else None
    extracted = None
    if reuse is None:
        forget_extraction()
        ydl, url = new_downloader(argv)
        with ydl:
            code = ydl.download([url])
    else:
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


def run(request):
    op, argv = request.get('op'), request.get('argv')
    out = LineSink(lambda line: answer({'out': line}))
    err = LineSink()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err  # yt-dlp picks its streams when a YoutubeDL is made
    try:
        stop_requested.clear()
        if op == 'probe':
            answer({'done': True, 'info': probe(argv)})
        elif op == 'download':
            download(argv)
            out.close_line()
            answer({'done': True})
        else:
            answer({'done': False, 'error': f'unknown request {op!r}'})
    except (Exception, SystemExit, Stopped) as e:
        out.close_line()
        text = ''.join(err.text).strip() or str(e) or type(e).__name__
        answer({'done': False, 'error': text, 'stopped': stop_requested.is_set()})
    finally:
        sys.stdout, sys.stderr = saved


threading.Thread(target=read_requests, daemon=True).start()
answer({'ready': True, 'version': yt_dlp_version})
while (request := jobs.get()) is not None:
    run(request)
forget_extraction()
