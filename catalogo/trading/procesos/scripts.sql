-- Sin el código: solo su tamaño en bytes.
SELECT id, nombre, descripcion, intervalo_minutos, publico, activo, copiado_de,
       length(CAST(codigo AS BLOB)) AS bytes_codigo,
       creado AS creado_ms
FROM trading_script
ORDER BY nombre, id;
