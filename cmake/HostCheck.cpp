// The configure step's check of SNIPWISE_SERVICE_HOST: the program's own
// rule, compiled from its one home. Exit code 0 when the argument follows it.
#include "core/HostWithPort.cpp"

int main(int argc, char **argv)
{
    return argc == 2 && snipwise::IsHostWithPort(argv[1]) ? 0 : 1;
}
