#include "app/app_main.h"

int main(int argc, char** argv) { return quillmorne::app::app_main(argc, argv); }
