# Removal authorisation for Kesto, kept beside kesto.exe.
#
#   authorize-remove.ps1 -Permit C:\path\to\permit.json
#
# Exit status 0 allows the package to be removed. The permit must be a signed maintenance
# permit for this device with the action "uninstall", not expired and not used before:
# kesto checks its signature against the pinned key and consumes it. The state directory
# comes from KESTO_DATA (set by `kesto authorize-uninstall`), else %ProgramData%\Kesto.
param([Parameter(Mandatory = $true)][string]$Permit)
$ErrorActionPreference = 'Stop'
$data = $env:KESTO_DATA
if (-not $data) {
  $root = $env:ProgramData
  if (-not $root) { $root = 'C:\ProgramData' }
  $data = Join-Path $root 'Kesto'
}
& (Join-Path $PSScriptRoot 'kesto.exe') maintenance-verify --action uninstall --permit $Permit --data $data
exit $LASTEXITCODE
