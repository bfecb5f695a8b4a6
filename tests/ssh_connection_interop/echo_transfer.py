"""Helper of the interop tests: sends a file to an echo service over TCP while reading the echo
back, and prints the SHA-1 of both directions and the byte count."""
import hashlib
import socket
import sys
import threading

port, path = int(sys.argv[1]), sys.argv[2]
data = open(path, "rb").read()
connection = socket.create_connection(("127.0.0.1", port))
connection.settimeout(60)


def send():
    connection.sendall(data)


sender = threading.Thread(target=send)
sender.start()
received = hashlib.sha1()
count = 0
while count < len(data):
    chunk = connection.recv(1 << 20)
    if not chunk:
        break
    received.update(chunk)
    count += len(chunk)
sender.join()
connection.close()
print(hashlib.sha1(data).hexdigest(), received.hexdigest(), count)
