/* The yardstick for cardread's start-up: a C program that binds the two
   device libraries beside it, makes one read's calls and prints one line. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    char dir[4096];
    ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 64);
    if (n <= 0) return 1;
    dir[n] = 0;
    *(strrchr(dir, '/') + 1) = 0;
    char path[4200];
    snprintf(path, sizeof path, "%slibsdtapi.so", dir);
    void* reader = dlopen(path, RTLD_NOW);
    snprintf(path, sizeof path, "%slibwltrs.so", dir);
    void* decoder = dlopen(path, RTLD_NOW);
    if (!reader || !decoder) return 1;
    /* POSIX's way of turning dlsym's answer into a function pointer. */
    int (*find)(int, unsigned char*, int);
    int (*select)(int, unsigned char*, int);
    int (*read)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int);
    int (*getBmp)(char*, int);
    *(void**)(&find) = dlsym(reader, "SDT_StartFindIDCard");
    *(void**)(&select) = dlsym(reader, "SDT_SelectIDCard");
    *(void**)(&read) = dlsym(reader, "SDT_ReadBaseMsg");
    *(void**)(&getBmp) = dlsym(decoder, "GetBmp");
    if (!find || !select || !read || !getBmp) return 1;
    static unsigned char buffer[256], text[257], photo[1025];
    unsigned int textLength = 0, photoLength = 0;
    if (find(1001, buffer, 1) != 0x9F || select(1001, buffer, 1) != 0x90 ||
        read(1001, text, &textLength, photo, &photoLength, 1) != 0x90)
        return 1;
    snprintf(path, sizeof path, "%sfloor.wlt", dir);
    FILE* wlt = fopen(path, "wb");
    if (!wlt) return 1;
    fwrite(photo, 1, photoLength > sizeof photo ? sizeof photo : photoLength, wlt);
    fclose(wlt);
    if (getBmp(path, 2) != 1) return 1;
    printf("110105199003151239\n");
    return 0;
}
