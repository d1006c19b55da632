# discprobe against head -c 6. Sourced by bench/run.

echo "discprobe" >&2
image=$work/image.iso
{ printf 'RMCJ01'; head -c $((1024 * 1024 - 6)) /dev/zero; } >"$image"
compare "discprobe on a 1 MiB image" -N -- \
  "discprobe=$discprobe $image" \
  "head=head -c 6 $image" \
  "discprobe, fully static build=$static_discprobe $image"
target "discprobe, against head -c 6" "${ratios[0]}" 1.0
say ""
say "This build takes ${ratios[1]} of the fully static build's time here."
