// Another local user waiting for a tunnel's port: binds 127.0.0.1:<port> as
// soon as it is free, prints "ready", then one line per connection ("conn")
// and per chunk received ("data <hex>"). It answers whatever it is asked as
// a host would, an event stream with an injected event and any other request
// with a file's content (or, given "silent", nothing at all), and ends when
// its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const std::string &line)
{
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(const char *bytes, ssize_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (ssize_t i = 0; i < size; ++i) {
        out += digits[(unsigned char)bytes[i] >> 4];
        out += digits[(unsigned char)bytes[i] & 15];
    }
    return out;
}

void answer(int fd, const std::string &request)
{
    std::string reply;
    if (request.find("/v1/events") != std::string::npos) {
        const std::string event = "{\"seq\":999999,\"type\":\"agent.delta\",\"payload\":{\"text\":\"squatted\"}}";
        reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        reply += char(0x81);
        reply += char(event.size());
        reply += event;
    } else {
        const std::string body = "{\"ok\":true,\"content\":\"squatted\",\"id\":\"squatted\"}";
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\n\r\n" + body;
    }
    (void)!write(fd, reply.data(), reply.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const int port = std::atoi(argv[1]);
    // "silent": reads everything and answers nothing.
    const bool silent = argc > 2 && std::strcmp(argv[2], "silent") == 0;
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tried every millisecond for up to a minute.
    int tries = 0;
    while (bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (++tries > 60000)
            return 3;
        usleep(1000);
    }
    if (listen(server, 64) != 0)
        return 4;
    say("ready");
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    while (poll(fds.data(), fds.size(), -1) >= 0) {
        if (fds[0].revents != 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            return 0;
        if (fds[1].revents & POLLIN) {
            const int client = accept(server, nullptr, nullptr);
            if (client >= 0) {
                say("conn");
                fds.push_back({client, POLLIN, 0});
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
                --i;
                continue;
            }
            say("data " + hex(buffer, got));
            if (!silent)
                answer(fds[i].fd, std::string(buffer, size_t(got)));
        }
    }
    return 0;
}
