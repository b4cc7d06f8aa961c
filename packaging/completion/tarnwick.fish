# fish completion for tarnwick: commands, their options and module files.
set -l commands play info render convert probe
complete -c tarnwick -f
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -a play -d 'Play modules through the sound card'
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -a info -d 'Show what modules contain'
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -a render -d 'Render one pass to WAV, FLAC, Ogg Vorbis or raw PCM'
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -a convert -d 'Convert modules to XM or MOD'
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -a probe -d 'Print the recognised format of each file'
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c tarnwick -s h -l help -d 'Print help'
complete -c tarnwick -n "__fish_seen_subcommand_from $commands" -F
# tarnwick FILE... plays the files.
complete -c tarnwick -n "not __fish_seen_subcommand_from $commands" -F
complete -c tarnwick -n "__fish_seen_subcommand_from play" -l loop -d 'Repeat each song endlessly'
complete -c tarnwick -n "__fish_seen_subcommand_from play" -l device -x -a 'default null' -d 'ALSA device'
complete -c tarnwick -n "__fish_seen_subcommand_from play render" -l subsong -x -d 'Subsong K (1-based)'
complete -c tarnwick -n "__fish_seen_subcommand_from play" -l volume -x -d 'Volume 0..256'
complete -c tarnwick -n "__fish_seen_subcommand_from play" -l view -x -a 'pattern meters instruments samples message' -d 'View shown from the start'
complete -c tarnwick -n "__fish_seen_subcommand_from play render" -l interpolation -x -a 'nearest linear cubic sinc' -d 'How notes are resampled'
complete -c tarnwick -n "__fish_seen_subcommand_from play render" -l stereo-separation -x -a '0 50 100 150 200' -d 'Stereo width in percent'
complete -c tarnwick -n "__fish_seen_subcommand_from play render" -l gain -x -d 'Gain in dB'
complete -c tarnwick -n "__fish_seen_subcommand_from info" -l json -d 'Print JSON'
complete -c tarnwick -n "__fish_seen_subcommand_from render convert" -s o -l output -r -d 'Output file'
complete -c tarnwick -n "__fish_seen_subcommand_from render" -l seconds -x -d 'Stop after N seconds'
complete -c tarnwick -n "__fish_seen_subcommand_from render" -l normalize -d 'Peak at -1 dBFS'
complete -c tarnwick -n "__fish_seen_subcommand_from render" -l bits -x -a '16 24 32f' -d 'Sample format'
complete -c tarnwick -n "__fish_seen_subcommand_from render" -s q -l quiet -d 'No line about the finished file'
complete -c tarnwick -n "__fish_seen_subcommand_from render" -l rate -x -a '44100 22050 11025' -d 'Sample rate'
complete -c tarnwick -n "__fish_seen_subcommand_from convert" -l to -x -a 'xm mod' -d 'Output format for every file'
complete -c tarnwick -n "__fish_seen_subcommand_from convert" -l out-dir -x -a '(__fish_complete_directories)' -d 'Folder for the outputs'
complete -c tarnwick -n "__fish_seen_subcommand_from convert" -s j -l jobs -x -d 'Files converted at once'
complete -c tarnwick -n "__fish_seen_subcommand_from convert" -s f -l force -d 'Replace existing output files'
