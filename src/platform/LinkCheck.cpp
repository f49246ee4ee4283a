// An empty program. The build links each part of the platform into it whole, with nothing but
// that part's own link line, so that a file of the part that calls into a library its part
// does not link (Avahi in the runtime, say, or Beast in DNS-SD) fails the build.
int main()
{
    return 0;
}
