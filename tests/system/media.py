"""Media: what a device receives on the audio, video and multiplex ports (TCP, as main sets it)."""

import contextlib
import threading

from harness import check, check_equal, ffprobe, read_tcp, tcp_refused_or_closed, x_display
from sessions import A, fresh_holder

AUDIO, VIDEO, MULTIPLEX = 5001, 5002, 5003


def screen_size():
    d = x_display()
    screen = d.screen()
    size = (screen.width_in_pixels, screen.height_in_pixels)
    d.close()
    return size


def start(device, params):
    answer = device.answer_after_notifications({"cmd": "stream-start-2", "params": params})
    check_equal(answer["status"], "OK", f"stream-start-2 {params}")


@contextlib.contextmanager
def streaming(params):
    """The holder from A with a stream started by stream-start-2; stopped and closed afterwards."""
    device = fresh_holder(A)
    try:
        start(device, params)
        yield device
    finally:
        device.request({"cmd": "stream-stop"})
        device.close()


H264 = {"audio-port": AUDIO, "video-port": VIDEO, "video-ts": False}


def video_and_audio_arrive(program):
    with streaming(H264):
        data, seconds = read_tcp(VIDEO, 5, source=A)
        streams = ffprobe(data, "h264")
        check(streams, "no stream found in what the video port sent")
        video = streams[0]
        check_equal((video["codec_name"], video["width"], video["height"]), ("h264", *screen_size()), "video stream")
        check_equal(video.get("r_frame_rate"), "45/1", "the stream's rate")
        # A busy machine may deliver fewer; never more than the stream's rate.
        rate = int(video.get("nb_read_frames", 0)) / seconds
        check(0 < rate <= 50, f"{rate:.1f} frames a second arrived")
        print(f"  video: {len(data)} bytes, {rate:.1f} frames a second")
        audio, _ = read_tcp(AUDIO, 3, source=A)
        streams = ffprobe(audio, "mp3")
        check(streams and streams[0]["codec_name"] == "mp3", f"audio port: {streams}")


@contextlib.contextmanager
def steady_motion():
    """The root window changes colour every few milliseconds until the block ends."""
    done = threading.Event()

    def paint():
        d = x_display()
        root = d.screen().root
        colour = 0
        while not done.is_set():
            colour ^= 0xFF00FF
            root.change_attributes(background_pixel=colour)
            root.clear_area(0, 0, 0, 0)
            d.sync()
            done.wait(0.004)
        d.close()

    painter = threading.Thread(target=paint, name="painter")
    painter.start()
    try:
        yield
    finally:
        done.set()
        painter.join()


def steady_motion_keeps_the_rate(program):
    with streaming(H264), steady_motion():
        data, seconds = read_tcp(VIDEO, 5, source=A)
        streams = ffprobe(data, "h264")
        check(streams, "no stream found in what the video port sent")
        rate = int(streams[0].get("nb_read_frames", 0)) / seconds
        # Each change is captured as it comes, but never more often than the stream's rate;
        # how many fewer arrive depends on how busy the machine is.
        check(0 < rate <= 47, f"{rate:.1f} frames a second arrived")
        print(f"  video under steady motion: {rate:.1f} frames a second")


def the_multiplex_port_carries_the_video(program):
    with streaming({"audio-port": AUDIO, "video-port": MULTIPLEX, "video-ts": True}):
        data, _ = read_tcp(MULTIPLEX, 3, source=A)
        streams = ffprobe(data, "ts")
        check([s["codec_name"] for s in streams] == ["h264"], f"multiplex streams: {streams}")


def stream_stop_closes_the_ports(program):
    device = fresh_holder(A)
    try:
        start(device, H264)
        check_equal(device.request({"cmd": "stream-stop"})["status"], "OK", "stream-stop")
        for port in (AUDIO, VIDEO):
            check(tcp_refused_or_closed(port, source=A), f"port {port} still serves after stream-stop")
    finally:
        device.close()


def a_client_without_a_control_connection_gets_nothing(program):
    with streaming(H264):
        check(tcp_refused_or_closed(VIDEO, source="127.0.0.9"), "a stranger received video")
        data, _ = read_tcp(VIDEO, 1, source=A)
        check(len(data) > 0, "the holder received no video")


SCENARIOS = [
    ("H.264 at the screen's size and about 45 frames a second, and MP3", video_and_audio_arrive),
    ("under steady motion the rate stays at most the stream's", steady_motion_keeps_the_rate),
    ("the multiplex port carries the video", the_multiplex_port_carries_the_video),
    ("stream-stop closes the ports", stream_stop_closes_the_ports),
    ("a media client without a control connection gets nothing", a_client_without_a_control_connection_gets_nothing),
]
