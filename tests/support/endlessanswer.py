"""An HTTP/1.1 server on 127.0.0.1 that answers every request with an endless
chunked body, from a process of its own, so that it goes on sending while the
test's own thread is held. With "connect" the body is Connect frames of a
heartbeat, with "events" an event stream of notifications, else blanks. Prints its port, then a line for every MiB sent."""
import socket
import sys
import threading

lock = threading.Lock()
sent = 0


def body_piece(connect):
    if connect == "events":
        event = b'data: {"jsonrpc":"2.0","method":"notifications/progress"}\n\n'
        return event * (65536 // len(event))
    if connect != "connect":
        return b" " * 65536
    # flags 0, length 4, then message 1 { field 13: empty }
    frame = b"\x00\x00\x00\x00\x04" + b"\x0a\x02\x6a\x00"
    return frame * (65536 // len(frame))


def serve(conn, connect):
    global sent
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            data = conn.recv(65536)
            if not data:
                return
            head += data
        content_type = {"connect": b"application/connect+proto", "events": b"text/event-stream"}.get(
            connect, b"application/octet-stream")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = body_piece(connect)
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        while True:
            conn.sendall(chunk)
            with lock:
                before = sent >> 20
                sent += len(piece)
                if sent >> 20 != before:
                    print(sent >> 20, flush=True)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    connect = sys.argv[1] if len(sys.argv) > 1 else "blanks"
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, connect), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
