"""Example text client: talks to a text server through the py_qel module.

    python3 examples/py_client.py [BUILD_DIR]

The built module is looked up in BUILD_DIR, or in the directory named by the
environment variable PY_QEL_DIR, or on the ordinary sys.path. The client
uses the module's defaults: a server on "localhost", port 52160 (start
examples/text_server first).
"""

import os
import sys


def find_module(argv):
    """Puts the directory of the built module in front of sys.path."""
    directory = argv[1] if len(argv) > 1 else os.environ.get("PY_QEL_DIR")
    if directory:
        sys.path.insert(0, os.path.abspath(directory))


def main(argv):
    find_module(argv)
    import py_qel

    print(py_qel.version(), flush=True)
    client = py_qel.new_client()
    try:
        for request in ("hello", "how are you?", "goodbye"):
            if py_qel.send_message(client, request) != 0:
                print("could not send %r" % request, flush=True)
                continue
            status, reply = py_qel.get_reply(client)
            print((status, reply), flush=True)
    finally:
        py_qel.del_client(client)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
