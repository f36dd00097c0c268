# fish completion for kestrine-cli.
complete -c kestrine-cli -s o -l output -x -a '(__fish_complete_directories)' -d 'Folder for the outputs (made if it ends in /), or with one FILE the output file'
complete -c kestrine-cli -s j -l jobs -x -d 'Files converted at once'
complete -c kestrine-cli -s r -l recursive -d 'Folders give the GIF files of their sub-folders too'
complete -c kestrine-cli -s n -l no-clobber -d 'Skip a file whose output exists'
complete -c kestrine-cli -s q -l quiet -d 'No progress display, no "skipped" lines'
complete -c kestrine-cli -l summary -d 'End with the count of files converted'
complete -c kestrine-cli -l faithful -d 'The default: keep delays, transparency, loop count and exact colours'
complete -c kestrine-cli -l classic -d "The window's default: every frame whole, no delays, looping forever"
complete -c kestrine-cli -l to -x -a 'gif webp png' -d "The outputs' format (default: each source's)"
complete -c kestrine-cli -l speed -x -a '0.5 2' -d 'Every delay divided by FACTOR'
complete -c kestrine-cli -l pingpong -d 'Reversed frames, then the forward ones'
complete -c kestrine-cli -l loop -x -a 'forever once 0 1 2 3' -d 'Repeats stored in the output (browsers play N+1 times)'
complete -c kestrine-cli -l memory -x -d 'Memory the whole run may hold (K, M, G or KiB, MiB, GiB)'
complete -c kestrine-cli -l max-pixels -x -d 'Work limit in pixels (frames x screen)'
complete -c kestrine-cli -s V -l version -d 'Print the version and exit'
complete -c kestrine-cli -s h -l help -d 'Print the options and exit'
complete -c kestrine-cli -f -a '(__fish_complete_suffix .gif; __fish_complete_suffix .webp; __fish_complete_suffix .png; __fish_complete_suffix .apng)'
