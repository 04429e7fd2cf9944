# Announces network printers over mDNS/DNS-SD (_pdl-datastream._tcp) with Debian's
# python3-zeroconf, a responder this project did not write, until it is stopped.
#   mdns_announce.py INTERFACE_ADDRESS "NAME=ADDRESS:PORT"...
# Prints "anunciado" once every service is registered.
import signal
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE = "_pdl-datastream._tcp.local."

zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
infos = []
for i, printer in enumerate(sys.argv[2:]):
    name, where = printer.split("=", 1)
    address, port = where.rsplit(":", 1)
    info = ServiceInfo(SERVICE, name + "." + SERVICE, addresses=[socket.inet_aton(address)],
                       port=int(port), server="impresora-%d.local." % i)
    zc.register_service(info)
    infos.append(info)


def leave(*_):
    # Goodbye packets, so that listeners drop the printers at once.
    for info in infos:
        zc.unregister_service(info)
    zc.close()
    sys.exit(0)


# Before the line that tells the test it may stop us: a stop that came before the handler would
# end the process without the goodbyes, and listeners would keep the printers for minutes.
signal.signal(signal.SIGTERM, leave)
print("anunciado", flush=True)
signal.pause()
