UPDATE trading_script
SET activo = :activo
WHERE nombre = trim(:nombre)
RETURNING id, nombre, activo;
