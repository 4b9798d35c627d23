"""Settings and mappings: requests of the holder and their exact error answers."""

from harness import check_equal, error_of
from sessions import A, fresh_holder

WRONG = "Wrong parameters"
PORTS = "Both 'audio-port' and 'video-port' are set to zero or equal to each other!"

STREAM_SETTINGS = [
    # params, (status, msg, details)
    ({"audio-port": 1099}, ("PAR_WR", WRONG, {"wrong-params": ["audio-port"]})),
    ({"audio-port": 30001}, ("PAR_WR", WRONG, {"wrong-params": ["audio-port"]})),
    ({"audio-port": 5000.5}, ("PAR_WR", WRONG, {"wrong-params": ["audio-port"]})),
    ({"audio-port": "5000"}, ("PAR_WR", WRONG, {"wrong-params": ["audio-port"]})),
    ({"audio-port": 1099, "video-port": 1099}, ("PAR_WR", WRONG, {"wrong-params": ["video-port", "audio-port"]})),
    ({"nope": 1, "aaa": 2}, ("PAR_WR", WRONG, {"unknown-params": ["aaa", "nope"]})),
    ({"audio-port": 1000, "zzz": 1}, ("PAR_WR", WRONG, {"unknown-params": ["zzz"], "wrong-params": ["audio-port"]})),
    ({"audio-port": 6000, "video-port": 6000}, ("PAR_WR", WRONG + "; " + PORTS,
                                                {"wrong-params": ["video-port", "audio-port"]})),
    ({"audio-port": 0, "video-port": 0}, ("PAR_WR", WRONG + "; " + PORTS, {"wrong-params": ["video-port", "audio-port"]})),
    ({"override-ip": "300.1.1.1"}, ("PAR_WR", WRONG, {"wrong-params": ["override-ip"]})),
    ({"override-ip": "1.2.3.4\u0000junk"}, ("PAR_WR", WRONG, {"wrong-params": ["override-ip"]})),
    ({"override-ip": "0.0.0.0"}, ("PAR_WR", WRONG, {"wrong-params": ["override-ip"]})),
    ({"override-ip": "255.255.255.255"}, ("PAR_WR", WRONG, {"wrong-params": ["override-ip"]})),
    ({"override-ip": "224.0.0.1"}, ("PAR_WR", WRONG, {"wrong-params": ["override-ip"]})),
    ({"override-ip": 10}, ("PAR_WR", WRONG, {"wrong-params": ["override-ip"]})),
    ({"packet-size": 511}, ("PAR_WR", WRONG, {"wrong-params": ["packet-size"]})),
    ({"retry-count": 21}, ("PAR_WR", WRONG, {"wrong-params": ["retry-count"]})),
    ({"enc-video-bitrate": 99}, ("PAR_WR", WRONG, {"wrong-params": ["enc-video-bitrate"]})),
    ({"screen-resolution": 29}, ("PAR_WR", WRONG, {"wrong-params": ["screen-resolution"]})),
    ({"video-ts": 1}, ("PAR_WR", WRONG, {"wrong-params": ["video-ts"]})),
    ([], ("PAR_WR", "Invalid type of 'params' field", {})),
    ("x", ("PAR_WR", "Invalid type of 'params' field", {})),
    ({"audio-port": 5001, "video-port": 5002, "video-ts": False, "packet-size": 1500, "retry-count": 3,
      "enc-video-bitrate": 1500.5, "screen-resolution": 100, "override-ip": ""}, ("OK", None, None)),
    (None, ("OK", None, None)),
]

MAPPINGS = [
    ("x", ("PAR_WR", WRONG, {"wrong-params": ["params"]})),
    ({}, ("PAR_WR", WRONG + "; Missing 'mappings' field", {"wrong-params": ["params.mappings"]})),
    ({"mappings": {}}, ("PAR_WR", WRONG, {"wrong-params": ["params.mappings"]})),
    ({"mappings": [1]}, ("PAR_WR", WRONG + '; Value in params.mappings is not json-object; {"value":1}',
                         {"wrong-params": ["params.mappings[N]"]})),
    ({"mappings": [{"button": "2", "reaction": [116]}]},
     ("PAR_WR", WRONG + '; {"value":"2"}', {"wrong-params": ["params.mappings[N].button"]})),
    ({"mappings": [{"button": 19, "reaction": [116]}]},
     ("PAR_WR", WRONG + '; Value out of range; {"value":19}', {"wrong-params": ["params.mappings[N].button"]})),
    ({"mappings": [{"button": 2, "reaction": 5}]},
     ("PAR_WR", WRONG + '; {"value":5}', {"wrong-params": ["params.mappings[N].reaction"]})),
    ({"mappings": [{"button": 2, "reaction": [115]}]},
     ("PAR_WR", WRONG + '; Invalid action code; {"value":115}', {"wrong-params": ["params.mappings[N].reaction[M]"]})),
    ({"mappings": [{"button": 2, "reaction": ["a"]}]},
     ("PAR_WR", WRONG + '; {"value":"a"}', {"wrong-params": ["params.mappings[N].reaction[M]"]})),
    ({"mappings": [{"button": 2, "reaction": [115]}, 7]},
     ("PAR_WR", WRONG + '; Invalid action code; {"value":115}', {"wrong-params": ["params.mappings[N].reaction[M]"]})),
    ({"mappings": [], "sensitivity-data": "x"}, ("PAR_WR", WRONG, {"wrong-params": ["params.sensitivity-data"]})),
    ({"mappings": [], "sensitivity-data": [300]}, ("PAR_WR", WRONG, {"wrong-params": ["params.sensitivity-data[N]"]})),
    ({"mappings": [{"button": 1, "reaction": [116, 117, 118, 119, 120, 121]}]},
     ("CMD_FAIL", "Too many pressed keys", {})),
    ({"mappings": []}, ("OK", None, None)),
    ({"mappings": [{"button": 0, "reaction": [116, 225]}], "sensitivity-data": [50] * 16}, ("OK", None, None)),
]


def run_table(command, table):
    device = fresh_holder(A)
    try:
        for params, expected in table:
            request = {"cmd": command} if params is None else {"cmd": command, "params": params}
            check_equal(error_of(device.request(request)), expected, f"{command} with {params!r}")
    finally:
        device.close()


def stream_settings_table(program):
    run_table("set-stream-settings", STREAM_SETTINGS)


def mappings_table(program):
    run_table("set-user-input-mappings", MAPPINGS)


SCENARIOS = [
    ("set-stream-settings: a table of requests and answers", stream_settings_table),
    ("set-user-input-mappings: a table of requests and answers", mappings_table),
]
